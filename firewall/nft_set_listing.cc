#include "firewall/nft_set_listing.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <system_error>

#include <linux/netfilter.h>

#include "firewall/element_records.h"
#include "firewall/nft_set_layout.h"

namespace {

// What a reading of a set held, whatever the order: how many keys, and
// the sum of a mix of each (a key missed and another read twice changes
// it).
struct KeysDigest {
  std::uint64_t count = 0, sum = 0;
  void add(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    ++count;
    sum += h;
  }
  void add(const KeysDigest& other) {
    count += other.count;
    sum += other.sum;
  }
  bool operator==(const KeysDigest&) const = default;
};

// Seconds of expiry told apart after a reading begins; those that expire
// later, or never, are one.
constexpr std::int64_t kSecondsToldApart = 600;

using Clock = std::chrono::steady_clock;
std::int64_t secondOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A reading's keys by the second they expire in: two readings are
// compared on the keys that outlast both (one that expires between them
// is in the first and not the second, and that is no fault of either; on
// a large set with many timeouts some always do).
struct ReadingDigest {
  explicit ReadingDigest(Clock::time_point start) : first(secondOf(start)), bySecond(kSecondsToldApart) {}
  void add(std::string_view key, std::uint64_t expiresMs) {
    if (expiresMs == 0) return later.add(key);
    const std::int64_t at = secondOf(Clock::now() + std::chrono::milliseconds(expiresMs)) - first;
    if (at >= kSecondsToldApart) return later.add(key);
    bySecond[static_cast<size_t>(std::max<std::int64_t>(at, 0))].add(key);
  }
  // The keys that expire in second `from` or after; none when the
  // reading does not tell them apart that far.
  std::optional<KeysDigest> from(std::int64_t second) const {
    if (second - first > kSecondsToldApart) return std::nullopt;
    KeysDigest out = later;
    for (std::int64_t at = std::max<std::int64_t>(second - first, 0); at < kSecondsToldApart; ++at)
      out.add(bySecond[static_cast<size_t>(at)]);
    return out;
  }
  std::int64_t first;
  std::vector<KeysDigest> bySecond;
  KeysDigest later;
};

// Whether two readings in turn hold the same keys, of those that expire
// after both (and a second more).
bool agree(const ReadingDigest& before, const ReadingDigest& now) {
  const std::int64_t outlasting = secondOf(Clock::now()) + 2;
  auto a = before.from(outlasting), b = now.from(outlasting);
  return a && b && *a == *b;
}

// Readings in turn that each disagree with the one before, whose union is
// then handed on.
constexpr int kReadingsUnited = 3;

struct Reading {
  explicit Reading(const std::string& name) : set(name), records(isV6Set(name) ? 16 : 4) {}
  std::string set;
  ElementRecords records;
  Status status;
};

// One entry of a reading, for the union of several.
struct Entry {
  std::array<char, 16> key{};
  std::uint64_t expiresMs = 0;
  bool operator<(const Entry& other) const { return std::memcmp(key.data(), other.key.data(), key.size()) < 0; }
};

// A reading's entries, by key, each once.
std::vector<Entry> entriesOf(const ElementRecords& records) {
  std::vector<Entry> out;
  records.forEach([&](std::string_view key, std::uint64_t expiresMs) {
    Entry e;
    std::copy(key.begin(), key.end(), e.key.begin());
    e.expiresMs = expiresMs;
    out.push_back(e);
    return true;
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.key == b.key; }),
            out.end());
  return out;
}

// The entries of both, the later one's time left kept for a key in both.
std::vector<Entry> united(const std::vector<Entry>& earlier, const std::vector<Entry>& later) {
  std::vector<Entry> out;
  out.reserve(std::max(earlier.size(), later.size()));
  std::set_union(later.begin(), later.end(), earlier.begin(), earlier.end(), std::back_inserter(out));
  return out;
}

// A set is read whole, and read again when changed meanwhile: as it was
// at one moment, nothing missing. No generation tells of the kernel's own
// changes to a hash set (its table grown or shrunk after a commit,
// expired elements taken out), and a dump across one skips some elements
// and repeats others; so a reading is kept only when the one before it
// held the same keys (of those that outlast both). On a set where many
// entries expire the kernel takes some out during nearly every dump, and
// each dump then skips a few others: when kReadingsUnited readings in turn
// each disagree with the one before, what any of them found is handed on
// (an entry is lost only if all of them missed it).
Reading readWhole(NftReader& reader, const std::string& set) {
  Reading r(set);
  std::optional<ReadingDigest> before;
  std::vector<Entry> seen;  // the union of the readings that disagreed in turn
  int disagreed = 0;
  for (int attempt = 1;; ++attempt) {
    r.records.clear();
    ReadingDigest digest(Clock::now());
    auto listed = reader.elements(NFPROTO_INET, kNftTableName, set, [&](std::string_view key, std::uint64_t expiresMs) {
      if (key.size() != r.records.keyBytes()) return true;
      r.records.add(key, expiresMs);
      digest.add(key, expiresMs);
      return true;
    });
    if (!listed && listed.error().cause == "missing") {
      r.records.release();
      return r;
    }
    if (listed) {
      if (before && agree(*before, digest)) return r;
      if (before) {
        seen = ++disagreed == 1 ? entriesOf(r.records) : united(seen, entriesOf(r.records));
        if (disagreed == kReadingsUnited) {
          r.records.release();
          for (const Entry& e : seen) r.records.add(std::string_view(e.key.data(), r.records.keyBytes()), e.expiresMs);
          return r;
        }
      }
      before = std::move(digest);
    } else {
      if (listed.error().cause != "interrupted") {
        r.status = listed.error();
        return r;
      }
      before.reset();
      seen.clear();
      disagreed = 0;
    }
    if (attempt == kListingAttempts) {
      r.status = listed ? Error{"netlink: the set " + set + " read differently " + std::to_string(attempt) + " times",
                                "interrupted"}
                        : listed.error();
      return r;
    }
  }
}

// Returns false when the handler stopped the listing.
bool handOn(const Reading& r, const BlockedHandler& each) {
  return r.records.forEach([&](std::string_view key, std::uint64_t expiresMs) {
    auto address = fromSetElement(r.set, key);
    std::optional<std::chrono::seconds> left;
    if (expiresMs > 0) left = std::chrono::seconds((expiresMs + 999) / 1000);
    return !address || each(BlockedEntry{*address, left});
  });
}

}  // namespace

Status listSets(NftReader& reader, const std::vector<std::string>& sets, const BlockedHandler& each) {
  std::vector<std::string> ours;
  std::copy_if(sets.begin(), sets.end(), std::back_inserter(ours), isOurSet);
  // The kernel's dump is most of a listing's time, and runs on the reading
  // thread: sets are read on threads of their own, the next while one is
  // handed on (read here when no thread is to be had). The futures'
  // destructors wait for readings still under way.
  std::deque<std::future<Reading>> ahead;
  size_t next = 0;
  auto readNext = [&] {
    const std::string& set = ours[next++];
    try {
      ahead.push_back(std::async(std::launch::async, readWhole, std::ref(reader), set));
    } catch (const std::system_error&) {
      ahead.push_back(std::async(std::launch::deferred, readWhole, std::ref(reader), set));
    }
  };
  while (ahead.size() < kListingReadersAhead && next < ours.size()) readNext();
  while (!ahead.empty()) {
    Reading r = ahead.front().get();
    ahead.pop_front();
    if (!r.status) return r.status;
    if (!handOn(r, each)) return {};
    if (next < ours.size()) readNext();
  }
  return {};
}
