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
    token = std::string(words.back());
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
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(s.url, environment("ZARUVUDU_URL"));
  fill(s.tokenFile, environment("ZARUVUDU_TOKEN_FILE"));
  fill(s.ca, environment("ZARUVUDU_CA"));
  fill(s.cert, environment("ZARUVUDU_CERT"));
  fill(s.key, environment("ZARUVUDU_KEY"));

  struct stat st {};
  const bool present = !config.empty() && ::stat(config.c_str(), &st) == 0;
  if (configNamed || present) {
    // The system's file, when this user may not read it, is not theirs.
    if (!configNamed && ::access(config.c_str(), R_OK) != 0 && errno == EACCES) {
      fill(s.url, kDefaultUrl);
      return s;
    }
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
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (value.empty()) {
        problem = "line " + std::to_string(lines.number()) + ": want NAME = VALUE";
        break;
      }
      if (name == "url") fill(s.url, std::string(value));
      else if (name == "token-file") fill(s.tokenFile, std::string(value));
      else if (name == "ca") fill(s.ca, std::string(value));
      else if (name == "cert") fill(s.cert, std::string(value));
      else if (name == "key") fill(s.key, std::string(value));
      else {
        problem = "line " + std::to_string(lines.number()) + ": unknown name " + std::string(name) +
                  " (url, token-file, ca, cert, key)";
        break;
      }
    }
    if (!problem.empty()) return Error{"configuration file " + config + ": " + problem};
  }
  fill(s.url, kDefaultUrl);
  return s;
}
