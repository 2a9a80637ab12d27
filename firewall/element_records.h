// A set's elements as read: each key's bytes (all of one length), then
// its milliseconds left, in blocks of a fixed size, so that a growing
// reading is never copied whole into a larger buffer (which would hold it
// twice).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ElementRecords {
 public:
  explicit ElementRecords(size_t keyBytes) : keyBytes_(keyBytes) {}
  size_t keyBytes() const { return keyBytes_; }
  // Empty again; the blocks' room is kept for the next reading.
  void clear() {
    for (std::string& block : blocks_) block.clear();
    used_ = 0;
  }
  // Gives the room back too.
  void release() {
    blocks_.clear();
    used_ = 0;
  }
  void add(std::string_view key, std::uint64_t expiresMs) {
    if (used_ == 0 || blocks_[used_ - 1].size() + record() > kRecordsPerBlock * record()) {
      if (used_ == blocks_.size()) blocks_.emplace_back();
      blocks_[used_].reserve(kRecordsPerBlock * record());
      ++used_;
    }
    std::string& block = blocks_[used_ - 1];
    block.append(key);
    block.append(reinterpret_cast<const char*>(&expiresMs), sizeof expiresMs);
  }
  size_t size() const {
    size_t records = 0;
    for (size_t b = 0; b < used_; ++b) records += blocks_[b].size() / record();
    return records;
  }
  // Calls each(key, expiresMs) in the order added; false from it stops.
  // Returns false when stopped.
  template <class Each>
  bool forEach(Each each) const {
    for (size_t b = 0; b < used_; ++b)
      for (size_t at = 0; at + record() <= blocks_[b].size(); at += record()) {
        std::uint64_t expiresMs = 0;
        std::copy_n(blocks_[b].data() + at + keyBytes_, sizeof expiresMs, reinterpret_cast<char*>(&expiresMs));
        if (!each(std::string_view(blocks_[b]).substr(at, keyBytes_), expiresMs)) return false;
      }
    return true;
  }

 private:
  static constexpr size_t kRecordsPerBlock = 4096;
  size_t record() const { return keyBytes_ + sizeof(std::uint64_t); }
  size_t keyBytes_;
  std::vector<std::string> blocks_;
  size_t used_ = 0;  // blocks holding records
};
