// Where zaruvuductl reaches the service and how: from its options, then
// the environment (ZARUVUDU_URL, ZARUVUDU_TOKEN_FILE, ZARUVUDU_CA,
// ZARUVUDU_CERT, ZARUVUDU_KEY, ZARUVUDU_REQUEST_TIMEOUT), then
// /etc/zaruvudu/client.conf. A CA or client certificate from a later
// place than an http:// URL belongs to another URL and is left out.
#pragma once

#include <string>

#include "util/result.h"

inline constexpr const char* kDefaultUrl = "http://127.0.0.1:8082";
inline constexpr const char* kDefaultConfig = "/etc/zaruvudu/client.conf";
// More than this is not a configuration or token file.
inline constexpr size_t kPrivateFileBytes = 64 * 1024;

struct Settings {
  std::string url, tokenFile, ca, cert, key;
  std::string requestTimeout;  // as written ("90", "5m"); "" for the defaults
};

// Fills what `given` leaves empty from the environment, then from the
// configuration file (`config`, or the default one when it exists), then
// the default URL. A configuration file named on purpose must exist. When
// the URL is an http:// one, the ca, cert and key of a place after the
// URL's are dropped: a file's CA is for the file's https:// URL, not for
// the plain one given instead of it.
Result<Settings> resolveSettings(const Settings& given, const std::string& config, bool configNamed);

// A file that only its owner (root or this user) can read or write,
// whole; why not otherwise.
Result<std::string> readPrivateFile(const std::string& path, const char* what);

// The token of a token file: the first line that is not blank or a "#"
// comment, "TOKEN" or "NAME TOKEN".
Result<std::string> readToken(const std::string& path);
