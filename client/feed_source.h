// Feeds kept fresh: a definition file (/etc/zaruvudu/feeds/NAME) names the
// feed's source, a local path or an https:// URL, and its period.
//
//   source = https://www.spamhaus.org/drop/drop.txt
//   period = 1d
//   timeout = 2d      # how long a listed entry stays blocked (default: twice
//                     # the period; "none" for blocks that do not expire)
//   ca = /etc/zaruvudu/mirror-ca.pem   # for the URL (default: the system's store)
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "util/result.h"

// The most a feed fetched over HTTPS may hold.
inline constexpr size_t kFeedBytes = 256 * 1024 * 1024;
inline constexpr const char* kFeedStateDir = "/var/lib/zaruvudu/feeds";

struct FeedDefinition {
  std::string name;    // the file's name
  std::string source;  // a path or an https:// URL
  std::chrono::seconds period{0};
  std::string timeout;  // for each entry; "" for none
  std::string ca;       // PEM CA for the URL; "" for the system's store
};

// The definition, or why the file is not one. It must be owned by root
// (or this user) and writable by no one else.
Result<FeedDefinition> readFeedDefinition(const std::string& path);

// A descriptor to read the feed from: the file itself (a regular file of
// at most kFeedBytes), or the body of the
// URL fetched whole into an unnamed temporary file (a fetch that fails
// loads nothing). ca: "" for the system's CA store.
Result<int> openFeedSource(const std::string& source, const std::string& ca);

// How long ago the feed was last loaded (from its stamp in stateDir), or
// nullopt when it never was.
std::optional<std::chrono::seconds> sinceLastLoad(const std::string& stateDir, const std::string& name);
Status stampLoad(const std::string& stateDir, const std::string& name);
