/*
 * Settles where and how the client connects, and reads the files that hold its secrets.
 * resolveSettings starts from the typed options and fills what is still empty from the
 * environment, then the configuration file, then the default URL; a filled field is not
 * overwritten, so the order of these steps is the precedence. The configuration file and the token
 * file both go through readPrivateFile. The token file is just named in the settings: readToken
 * opens it later, when ServiceClient::create asks for the token.
 */
#include "client/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/regular_file.h"
#include "util/text.h"

Result<std::string> readPrivateFile(const std::string& path, const char* what) {
  const std::string where = std::string(what) + " " + path + ": ";
  // Only a regular file is opened, never blocking (not a FIFO put there).
  auto file = RegularFile::open(path);
  if (!file) return Error{where + file.error().text};
  // Asked of the opened file, not of its path, so another file moved there in between is not read
  // in its stead.
  if (auto own = file->privateToOwner(); !own) return prefixed(where, own.error());
  auto text = file->readAll(kPrivateFileBytes);
  if (!text) return Error{where + text.error().text};
  return text;
}

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

Result<std::string> readToken(const std::string& path) {
  auto text = readPrivateFile(path, "token file");
  if (!text) return text.error();
  std::string token;
  std::string problem;
  Lines lines(*text);
  for (std::string_view line; lines.next(&line);) {
    auto words = blankSeparated(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (words.size() > 2) {
      problem = "line " + std::to_string(lines.number()) + ": more than a name and a token";
      break;
    }
    // The last word is the token in both forms: "abc" and "ops abc" give abc.
    token = std::string(words.back());
    // The token goes into a header, where a control character would break the request. Bytes from
    // 0x80 up fail one of the two tests whether char is signed or not.
    for (char c : token)
      if (c <= ' ' || c > '~') problem = "line " + std::to_string(lines.number()) + ": a token is printable ASCII";
    break;
  }
  if (problem.empty() && token.empty()) problem = "no token in it";
  if (!problem.empty()) return Error{"token file " + path + ": " + problem};
  return token;
}

Result<Settings> resolveSettings(const Settings& given, const std::string& config, bool configNamed) {
  Settings s = given;
  // Where each of url, ca, cert and key came from: the later the place,
  // the higher the number.
  enum Place { kOption, kEnvironment, kFile, kDefault };
  Place urlFrom = kDefault, caFrom = kDefault, certFrom = kDefault, keyFrom = kDefault;
  // Must run before any field is filled: it takes a field that already has a value to come from an
  // option. The function it returns fills the field if it is still empty and notes the place.
  auto placed = [&](std::string& field, Place& from) {
    if (!field.empty()) from = kOption;
    return [&field, &from](const std::string& value, Place place) {
      if (field.empty() && !value.empty()) {
        field = value;
        from = place;
      }
    };
  };
  auto fillUrl = placed(s.url, urlFrom);
  auto fillCa = placed(s.ca, caFrom);
  auto fillCert = placed(s.cert, certFrom);
  auto fillKey = placed(s.key, keyFrom);
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  // What the URL decides: a plain URL takes no TLS file from a later place.
  auto finish = [&]() -> Result<Settings> {
    fillUrl(kDefaultUrl, kDefault);
    if (s.url.rfind("http://", 0) == 0) {
      // A URL typed as an option (0) with a CA from the file (2) drops the CA, as 2 > 0; with both
      // from the file the CA stays, as 2 > 2 is false.
      if (caFrom > urlFrom) s.ca.clear();
      if (certFrom > urlFrom) s.cert.clear();
      if (keyFrom > urlFrom) s.key.clear();
    }
    return s;
  };
  fillUrl(environment("ZARUVUDU_URL"), kEnvironment);
  fill(s.tokenFile, environment("ZARUVUDU_TOKEN_FILE"));
  fillCa(environment("ZARUVUDU_CA"), kEnvironment);
  fillCert(environment("ZARUVUDU_CERT"), kEnvironment);
  fillKey(environment("ZARUVUDU_KEY"), kEnvironment);
  fill(s.requestTimeout, environment("ZARUVUDU_REQUEST_TIMEOUT"));

  struct stat st {};
  const bool present = !config.empty() && ::stat(config.c_str(), &st) == 0;
  if (configNamed || present) {
    // The system's file, when this user may not read it, is not theirs.
    if (!configNamed && ::access(config.c_str(), R_OK) != 0 && errno == EACCES) return finish();
    auto text = readPrivateFile(config, "configuration file");
    if (!text) return text.error();
    std::string problem;
    Lines lines(*text);
    for (std::string_view line; lines.next(&line);) {
      auto words = blankSeparated(line);
      if (words.empty() || words[0][0] == '#') continue;
      // "name = value" or "name value"
      std::string_view name = words[0], value;
      if (words.size() == 3 && words[1] == "=") value = words[2];
      else if (words.size() == 2) value = words[1];
      else if (size_t eq = name.find('='); words.size() == 1 && eq != std::string_view::npos) {
        // Cut at the first =, so a later one stays in the value: "key=a=b" gives the name key and
        // the value a=b.
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (value.empty()) {
        problem = "line " + std::to_string(lines.number()) + ": want NAME = VALUE";
        break;
      }
      // Filling keeps what is there, so the first of two lines with the same name stands, and a
      // line overridden by an option must still be well formed.
      if (name == "url") fillUrl(std::string(value), kFile);
      else if (name == "token-file") fill(s.tokenFile, std::string(value));
      else if (name == "ca") fillCa(std::string(value), kFile);
      else if (name == "cert") fillCert(std::string(value), kFile);
      else if (name == "key") fillKey(std::string(value), kFile);
      else if (name == "request-timeout") fill(s.requestTimeout, std::string(value));
      else {
        problem = "line " + std::to_string(lines.number()) + ": unknown name " + std::string(name) +
                  " (url, token-file, ca, cert, key, request-timeout)";
        break;
      }
    }
    if (!problem.empty()) return Error{"configuration file " + config + ": " + problem};
  }
  return finish();
}
