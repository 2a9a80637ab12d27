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

template <class Each>
void eachLine(std::string_view text, Each each) {
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!each(number, line)) return;
  }
}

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
  eachLine(*text, [&](size_t number, std::string_view line) {
    auto words = blankSeparated(line);
    if (words.empty() || words[0][0] == '#') return true;
    if (words.size() > 2) {
      problem = "line " + std::to_string(number) + ": more than a name and a token";
      return false;
    }
    token = std::string(words.back());
    for (char c : token)
      if (c <= ' ' || c > '~') problem = "line " + std::to_string(number) + ": a token is printable ASCII";
    return false;
  });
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
    eachLine(*text, [&](size_t number, std::string_view line) {
      auto words = blankSeparated(line);
      if (words.empty() || words[0][0] == '#') return true;
      // "name = value" or "name value"
      std::string_view name = words[0], value;
      if (words.size() == 3 && words[1] == "=") value = words[2];
      else if (words.size() == 2) value = words[1];
      else if (size_t eq = name.find('='); words.size() == 1 && eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (value.empty()) {
        problem = "line " + std::to_string(number) + ": want NAME = VALUE";
        return false;
      }
      if (name == "url") fill(s.url, std::string(value));
      else if (name == "token-file") fill(s.tokenFile, std::string(value));
      else if (name == "ca") fill(s.ca, std::string(value));
      else if (name == "cert") fill(s.cert, std::string(value));
      else if (name == "key") fill(s.key, std::string(value));
      else {
        problem = "line " + std::to_string(number) + ": unknown name " + std::string(name) +
                  " (url, token-file, ca, cert, key)";
        return false;
      }
      return true;
    });
    if (!problem.empty()) return Error{"configuration file " + config + ": " + problem};
  }
  fill(s.url, kDefaultUrl);
  return s;
}
