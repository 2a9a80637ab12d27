// Which tables the ruleset's commits touched, told by the kernel's own
// notifications (each commit's messages, then one naming the generation
// it made), so that a transaction built from one table's reading can be
// sent again at a later generation when only other tables changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

struct mnl_socket;

// How long the kernel's word of a commit is waited for.
inline constexpr std::chrono::milliseconds kCommitNotificationWait{2000};

class NftCommits {
 public:
  virtual ~NftCommits() = default;
  // Starts listening afresh for commits that touch the table (its sets,
  // elements, chains or rules): commits before it are not told.
  virtual Status start(const std::string& table) = 0;
  // Whether a commit after generation `after`, up to and including
  // `upto`, touched the table, once the notifications of `upto` are in,
  // waiting at most `limit`. Fails when notifications were lost or did
  // not come in time.
  virtual Result<bool> touched(std::uint32_t after, std::uint32_t upto, std::chrono::milliseconds limit) = 0;
  virtual void stop() = 0;
};

class NetlinkNftCommits : public NftCommits {
 public:
  NetlinkNftCommits() = default;
  ~NetlinkNftCommits() override;
  NetlinkNftCommits(const NetlinkNftCommits&) = delete;
  Status start(const std::string& table) override;
  Result<bool> touched(std::uint32_t after, std::uint32_t upto, std::chrono::milliseconds limit) override;
  void stop() override;

 private:
  static constexpr size_t kRoom = 64 * 1024;
  // Commits that touched the table kept before the watch gives up (what
  // is asked is then not known).
  static constexpr size_t kKeptCommits = 4096;
  Status readSome(std::chrono::steady_clock::time_point deadline);
  mnl_socket* socket_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::string table_;
  std::vector<std::uint32_t> touching_;  // the generations of commits that touched the table
  bool pending_ = false;                 // a message since the last generation touched it
  std::optional<std::uint32_t> newest_;  // the latest generation told
  bool lost_ = false;
};
