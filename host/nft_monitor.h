// Learns of changes to nftables from the kernel's own notifications (the
// netlink multicast group that `nft monitor` reads), so that a check of
// the ruleset is made only when something may have changed it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

struct mnl_socket;

class NftMonitor {
 public:
  virtual ~NftMonitor() = default;
  // Whether a table, chain, rule or set may have changed since the last
  // call: true the first time, after any such notification, and whenever
  // notifications were lost (the socket's buffer ran over). Changes of set
  // elements alone do not count.
  virtual bool changed() = 0;
};

class NetlinkNftMonitor : public NftMonitor {
 public:
  NetlinkNftMonitor() = default;
  ~NetlinkNftMonitor() override;
  NetlinkNftMonitor(const NetlinkNftMonitor&) = delete;
  bool changed() override;

 private:
  // Room for one read of notifications (asked for on every request: kept).
  static constexpr size_t kRoom = 64 * 1024;
  std::mutex lock_;  // guards socket_ and buf_
  mnl_socket* socket_ = nullptr;
  std::unique_ptr<char[]> buf_;
};
