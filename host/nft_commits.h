// Which tables the ruleset's commits touched, told by the kernel's own
// notifications (each commit's messages, then one naming the generation
// it made), so that a transaction built from one table's reading can be
// sent again at a later generation when only other tables changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

struct mnl_socket;

class NftCommits {
 public:
  virtual ~NftCommits() = default;
  // Starts listening afresh: commits before it are not told.
  virtual Status start() = 0;
  // Whether a commit after generation `after`, up to and including
  // `upto`, touched the table (its sets, elements, chains or rules),
  // once the notifications of `upto` are in, waiting at most `limit`.
  // Fails when notifications were lost or did not come in time.
  virtual Result<bool> touched(const std::string& table, std::uint32_t after, std::uint32_t upto,
                               std::chrono::milliseconds limit) = 0;
  virtual void stop() = 0;
};

class NetlinkNftCommits : public NftCommits {
 public:
  NetlinkNftCommits() = default;
  ~NetlinkNftCommits() override;
  NetlinkNftCommits(const NetlinkNftCommits&) = delete;
  Status start() override;
  Result<bool> touched(const std::string& table, std::uint32_t after, std::uint32_t upto,
                       std::chrono::milliseconds limit) override;
  void stop() override;

 private:
  // A commit as told: the generation it made, and the tables its messages
  // named ("" for a message that named none).
  struct Commit {
    std::uint32_t generation = 0;
    std::vector<std::string> tables;
  };
  static constexpr size_t kRoom = 64 * 1024;
  // Commits kept, and tables named by one, before the watch gives up (a
  // busy ruleset: what is asked is then not known).
  static constexpr size_t kKeptCommits = 4096, kKeptTables = 64;
  Status readSome(std::chrono::steady_clock::time_point deadline);
  mnl_socket* socket_ = nullptr;
  std::unique_ptr<char[]> buf_;
  std::vector<Commit> told_;
  std::vector<std::string> pending_;  // tables named since the last generation
  bool lost_ = false;
};
