// Bearer tokens from a file the operator keeps private.
//
// One token per line, alone or after a name ("ops 3f9c...") that the log
// shows in its place; blank lines and lines starting with "#" are skipped.
// Tokens are compared in constant time: what is compared is the SHA-256 of
// the presented token with that of every known one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "util/result.h"

// More than this is not a token file.
inline constexpr size_t kTokenFileBytes = 1024 * 1024;
// A shorter token is refused when the file is read: it could be guessed.
inline constexpr size_t kShortestToken = 16;

struct Token {
  std::string name;                        // "line N" when the file gives none
  std::array<unsigned char, 32> digest{};  // SHA-256 of the token
};

// The tokens of a file's text, or the first line that is not one.
Result<std::vector<Token>> parseTokens(std::string_view text);
// Of the tokens in use, those that a line of the text still names (the
// lines that are no token are passed over).
std::vector<Token> stillListed(const std::vector<Token>& inUse, std::string_view text);

struct TokenCheck {
  enum Outcome { accepted, missing, notBearer, unknown } outcome = missing;
  std::string name;  // of the accepted token
  // The reason given to the log for a refusal.
  const char* reason() const;
};

class TokenFile {
 public:
  // Reads the file; fails when it cannot be read, holds no token, or is
  // open to other users (readable or writable by group or others, or
  // owned by someone other than root or this process's user).
  static Result<std::unique_ptr<TokenFile>> open(const std::string& path);

  // Checks an Authorization header's value. The file is looked at again
  // at most once a second and read again when it changed; a changed file
  // that cannot be used adds no token, leaves of the tokens read before
  // only those a line of it that can be read still names (none when it
  // cannot be read at all), and why goes to *problem (once per change).
  TokenCheck check(std::string_view authorization, std::string* problem);

 private:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  struct Stamp {
    long long mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0, inode = 0, size = -1;
    bool operator==(const Stamp&) const = default;
  };
  // Reads the file, with its stamp, when it is private and whole. When
  // it is not, *stillThere (when given) keeps only its tokens that a line
  // of the file that can be read still names.
  Result<std::vector<Token>> read(Stamp* stamp, std::vector<Token>* stillThere) const;
  Stamp stampNow() const;
  static Stamp stampOf(const struct stat& st);

  // The tokens in use, for this thread: the lock is taken only when they
  // changed since it last looked.
  std::shared_ptr<const std::vector<Token>> tokensForThisThread();

  const std::string path_;
  std::mutex lock_;  // over tokens_ and stamp_
  std::shared_ptr<const std::vector<Token>> tokens_;
  Stamp stamp_;
  std::atomic<std::uint64_t> version_{0};      // of tokens_
  std::atomic<std::int64_t> nextLook_{0};       // steady clock, ns
};
