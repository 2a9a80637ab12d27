// Writes nftables set elements straight to the kernel over netlink (libmnl
// and libnftnl), without libnftables: every call is one netlink batch, one
// transaction, all of it taking effect or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

// One element added to or taken out of a set of the table.
struct ElementChange {
  enum Kind : std::uint8_t { add, remove };
  Kind kind = add;
  std::string set;
  std::string key;                        // the key's bytes
  std::optional<std::uint64_t> timeoutMs;  // adds only; none: no timeout
};

class NftWriter {
 public:
  virtual ~NftWriter() = default;
  // Applies the changes, in order, in one transaction. An add of an
  // element that is there already does not fail; a removal of one that is
  // not does. A missing table or set gives an error of cause "missing".
  virtual Status apply(std::uint8_t family, const std::string& table, const std::vector<ElementChange>& changes) = 0;
};

struct mnl_socket;

class NetlinkNftWriter : public NftWriter {
 public:
  NetlinkNftWriter() = default;
  ~NetlinkNftWriter() override;
  NetlinkNftWriter(const NetlinkNftWriter&) = delete;
  Status apply(std::uint8_t family, const std::string& table, const std::vector<ElementChange>& changes) override;

 private:
  // Room for the kernel's answers to a batch, read in turn.
  static constexpr size_t kAnswerRoom = 64 * 1024;
  std::mutex lock_;  // guards socket_ and answers_
  mnl_socket* socket_ = nullptr;
  std::unique_ptr<char[]> answers_;
};
