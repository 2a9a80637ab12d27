/*
 * Authenticates requests against a token file that may change while the process runs. The file is
 * parsed into names and digests, kept in an immutable vector that is replaced whole under lock_;
 * version_ is raised afterwards, which tells each thread to renew its cached pointer. check()
 * first looks whether the file changed, then hashes the presented token and compares it with that
 * vector. A file that turns bad can only shrink the set in use until it reads well again.
 */
#include "access/tokens.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/regular_file.h"
#include "util/text.h"

namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Names go to the log as they are: letters, digits and ._-@ only.
bool plainName(std::string_view name) {
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '@') return false;
  return !name.empty();
}

// Bytes above 0x7F fail whether char is signed or not: as negative values they are below the
// blank, otherwise they are above '~'.
bool visible(std::string_view token) {
  for (char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

const char* TokenCheck::reason() const {
  switch (outcome) {
    case accepted: return "accepted";
    case missing: return "no token";
    case notBearer: return "not a bearer token";
    case unknown: return "unknown token";
  }
  return "";
}

namespace {

// The token of one line, an empty name for a line with none (a blank or
// a comment), or why the line is no token.
Result<Token> parseLine(std::string_view line, const std::string& where) {
  auto parts = blankSeparated(line);
  if (parts.empty() || parts[0][0] == '#') return Token{};
  if (parts.size() > 2) return Error{where + ": more than a name and a token"};
  std::string_view token = parts.back();
  if (parts.size() == 2 && !plainName(parts[0]))
    return Error{where + ": a name is letters, digits and . _ - @ only"};
  if (!visible(token)) return Error{where + ": a token is printable ASCII without blanks"};
  if (token.size() < kShortestToken)
    return Error{where + ": token shorter than " + std::to_string(kShortestToken) + " characters"};
  return Token{parts.size() == 2 ? std::string(parts[0]) : where, sha256(token)};
}

}  // namespace

Result<std::vector<Token>> parseTokens(std::string_view text) {
  std::vector<Token> tokens;
  Lines lines(text);
  for (std::string_view line; lines.next(&line);) {
    auto token = parseLine(line, "line " + std::to_string(lines.number()));
    if (!token) return token.error();
    if (!token->name.empty()) tokens.push_back(std::move(*token));
  }
  if (tokens.empty()) return Error{"no token in it"};
  return tokens;
}

// Compares digests, not names, so a token that was renamed or moved to another line stays, under
// the name it had. The result is a subset of inUse, with no entry added twice when the text
// repeats it, which lets check() detect a loss by size alone.
std::vector<Token> stillListed(const std::vector<Token>& inUse, std::string_view text) {
  std::vector<Token> listed;
  Lines lines(text);
  for (std::string_view line; lines.next(&line);)
    if (auto token = parseLine(line, "line " + std::to_string(lines.number())); token && !token->name.empty())
      listed.push_back(std::move(*token));
  std::vector<Token> kept;
  for (const Token& token : inUse)
    for (const Token& there : listed)
      if (token.digest == there.digest) {
        kept.push_back(token);
        break;
      }
  return kept;
}

TokenFile::Stamp TokenFile::stampOf(const struct stat& st) {
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
               static_cast<long long>(st.st_ino), st.st_size};
}

TokenFile::Stamp TokenFile::stampNow() const {
  struct stat st {};
  // The default stamp has size -1, which no file has, so a file that vanishes counts as one change
  // and then, while it stays away, as none.
  if (::stat(path_.c_str(), &st) != 0) return Stamp{};
  return stampOf(st);
}

Result<std::vector<Token>> TokenFile::read(Stamp* stamp, std::vector<Token>* stillThere) const {
  const std::string where = "token file " + path_ + ": ";
  // A file that cannot be read names no token.
  auto file = RegularFile::open(path_);
  if (!file) {
    if (stillThere) stillThere->clear();
    return prefixed(where, file.error());
  }
  const struct stat& st = file->status();
  auto text = file->readAll(kTokenFileBytes);
  if (!text) {
    if (stillThere) stillThere->clear();
    return prefixed(where, text.error());
  }
  Result<std::vector<Token>> tokens = Error{""};
  if (auto own = file->privateToOwner(); !own)
    tokens = prefixed(where, own.error());
  else if (tokens = parseTokens(*text); !tokens)
    tokens = Error{where + tokens.error().text};
  if (!tokens && stillThere) *stillThere = stillListed(*stillThere, *text);
  // The text holds the tokens in the clear, so it is wiped once nothing reads it any more;
  // stillListed() has to come before this.
  OPENSSL_cleanse(text->data(), text->size());
  // The stamp comes from the opened file, not from a new look at the path, so it belongs to the
  // text that was read even if the path was replaced meanwhile.
  if (tokens) *stamp = stampOf(st);
  return tokens;
}

Result<std::unique_ptr<TokenFile>> TokenFile::open(const std::string& path) {
  std::unique_ptr<TokenFile> file(new TokenFile(path));
  auto tokens = file->read(&file->stamp_, nullptr);
  if (!tokens) return tokens.error();
  file->tokens_ = std::make_shared<const std::vector<Token>>(std::move(*tokens));
  file->nextLook_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::steady_clock::now() + std::chrono::seconds(1)).time_since_epoch())
                        .count();
  return file;
}

std::shared_ptr<const std::vector<Token>> TokenFile::tokensForThisThread() {
  struct Cache {
    const TokenFile* file = nullptr;
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<Token>> tokens;
  };
  thread_local Cache cache;
  std::uint64_t version = version_.load(std::memory_order_acquire);
  if (cache.file != this || cache.version != version || !cache.tokens) {
    std::lock_guard<std::mutex> hold(lock_);
    // Version and pointer are read under the lock that check() holds to change them, so they
    // belong together. The returned pointer keeps its vector alive while another thread replaces
    // tokens_.
    cache = Cache{this, version_.load(), tokens_};
  }
  return cache.tokens;
}

TokenCheck TokenFile::check(std::string_view authorization, std::string* problem) {
  using namespace std::chrono;
  const std::int64_t now = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  if (now >= nextLook_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> hold(lock_);
    // Tested again under the lock, since another thread may have done this look while this one
    // waited. nextLook_ moves on before the file is read, so threads arriving meanwhile skip the
    // block.
    if (now >= nextLook_.load()) {
      nextLook_ = now + duration_cast<nanoseconds>(seconds(1)).count();
      if (Stamp seen = stampNow(); !(seen == stamp_)) {
        Stamp fresh;
        // A file that cannot be used adds no token, and takes away
        // those no longer in it: a flaw elsewhere in the file, or a file
        // emptied, taken away or opened up to others, must not keep a
        // revoked token working.
        std::vector<Token> stillThere = *tokens_;
        auto reread = read(&fresh, &stillThere);
        if (reread) {
          tokens_ = std::make_shared<const std::vector<Token>>(std::move(*reread));
          stamp_ = fresh;
          ++version_;
        } else {
          stamp_ = seen;  // said once; the next change is looked at again
          const size_t before = tokens_->size();
          // Equal sizes mean nothing was lost, since read() only removes. A token dropped here
          // returns only with a file that reads without error, as later partial reads draw on
          // tokens_.
          if (stillThere.size() != before) {
            tokens_ = std::make_shared<const std::vector<Token>>(std::move(stillThere));
            ++version_;
          }
          if (problem)
            *problem = reread.error().text + (tokens_->size() == before ? "; the tokens read before stay in use"
                                              : tokens_->empty()        ? "; no token is accepted until it is mended"
                                                                        : "; of the tokens read before, only those "
                                                                          "still in it stay in use");
        }
      }
    }
  }
  // Has to stay outside the block above: it may take lock_, which is not recursive.
  const auto tokens = tokensForThisThread();

  TokenCheck result;
  if (authorization.empty()) return result;
  static constexpr std::string_view kScheme = "Bearer ";
  // The length is tested first so that strncasecmp() stays within the view. "Bearer " with nothing
  // after it is notBearer, and the scheme's case does not matter.
  if (authorization.size() <= kScheme.size() ||
      ::strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) {
    result.outcome = TokenCheck::notBearer;
    return result;
  }
  std::string_view presented = authorization.substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && (presented.back() == ' ' || presented.back() == '\t')) presented.remove_suffix(1);
  const auto digest = sha256(presented);
  // Every token is compared, whichever matches.
  const Token* match = nullptr;
  // The last match wins, so a token listed twice gives the name of its later line. match points
  // into the vector that tokens keeps alive.
  for (const Token& token : *tokens)
    if (CRYPTO_memcmp(digest.data(), token.digest.data(), digest.size()) == 0) match = &token;
  if (match == nullptr) {
    result.outcome = TokenCheck::unknown;
    return result;
  }
  result.outcome = TokenCheck::accepted;
  result.name = match->name;
  return result;
}
