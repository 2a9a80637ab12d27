#include "firewall/nft_set_listing.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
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

std::uint64_t millisecondsOf(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Milliseconds a key must have left, as a reading ends, to count as one
// that the readings before it missed (one due sooner may have been put in
// meanwhile, and is soon gone anyway).
constexpr std::uint64_t kOutlastingMs = 2000;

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
  out.reserve(records.size());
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

// Puts the later reading's entries in `seen` (the later one's time left
// for a key in both). seen's times left are made `elapsedMs` shorter
// first, as at the later reading's end, and those that ran out meanwhile
// are dropped. How many of the later reading's keys seen lacked, of those
// that outlast the check.
size_t unite(std::vector<Entry>& seen, const std::vector<Entry>& later, std::uint64_t elapsedMs) {
  std::vector<Entry> out;
  out.reserve(std::max(seen.size(), later.size()));
  size_t fresh = 0;
  auto keepEarlier = [&](Entry e) {
    if (e.expiresMs != 0) {
      if (e.expiresMs <= elapsedMs) return;
      e.expiresMs -= elapsedMs;
    }
    out.push_back(e);
  };
  size_t i = 0, j = 0;
  while (i < seen.size() || j < later.size()) {
    if (j == later.size() || (i < seen.size() && seen[i] < later[j])) {
      keepEarlier(seen[i++]);
      continue;
    }
    if (i < seen.size() && !(later[j] < seen[i]))
      ++i;  // in both
    else if (later[j].expiresMs == 0 || later[j].expiresMs >= kOutlastingMs)
      ++fresh;
    out.push_back(later[j++]);
  }
  seen = std::move(out);
  return fresh;
}

// Milliseconds left within which a key that only the earlier of two
// readings that agree has is looked for in the later one: they are
// compared only on keys that outlast the check by a second or two.
constexpr std::uint64_t kUncomparedMs = 4000;

// The keys of a reading (that took `took`) that may be due within
// kUncomparedMs of the end of the next one (taken to take at most twice as
// long), each with its time left as at the reading's end.
std::vector<Entry> dueSoonOf(const ElementRecords& records, Clock::duration took) {
  const std::uint64_t within = kUncomparedMs + 2 * millisecondsOf(took) + 1000;
  std::vector<Entry> soon;
  records.forEach([&](std::string_view key, std::uint64_t expiresMs) {
    if (expiresMs == 0 || expiresMs > within) return true;
    Entry e;
    std::copy(key.begin(), key.end(), e.key.begin());
    e.expiresMs = expiresMs;
    soon.push_back(e);
    return true;
  });
  std::sort(soon.begin(), soon.end());
  return soon;
}

// Adds to `records` the keys of an earlier reading's dueSoonOf (as at
// `earlierEnded`) that records lacks, of those left uncompared when the
// two agree and whose time has not run out since: a reading that missed
// one is not caught otherwise.
void addMissedSoon(ElementRecords& records, const std::vector<Entry>& soon, Clock::time_point earlierEnded) {
  if (soon.empty()) return;
  const std::uint64_t since = millisecondsOf(Clock::now() - earlierEnded);
  std::vector<bool> found(soon.size());
  records.forEach([&](std::string_view key, std::uint64_t) {
    Entry probe;
    std::copy(key.begin(), key.end(), probe.key.begin());
    auto at = std::lower_bound(soon.begin(), soon.end(), probe);
    if (at != soon.end() && at->key == probe.key) found[static_cast<size_t>(at - soon.begin())] = true;
    return true;
  });
  for (size_t i = 0; i < soon.size(); ++i) {
    const std::uint64_t ms = soon[i].expiresMs;
    if (found[i] || ms <= since || ms - since > kUncomparedMs || (i > 0 && soon[i].key == soon[i - 1].key)) continue;
    records.add(std::string_view(soon[i].key.data(), records.keyBytes()), ms - since);
  }
}

// The listing's watch of commits to the table, asked by the readings of
// every set (on threads of their own) in turn.
class TableWatch {
 public:
  TableWatch(NftReader& reader, NftCommits* commits) : reader_(reader) {
    if (!commits || !commits->start(kNftTableName)) return;
    auto generation = reader.generation();
    if (!generation) {
      commits->stop();
      return;
    }
    commits_ = commits;
    since_ = *generation;
  }
  ~TableWatch() {
    if (commits_) commits_->stop();
  }
  TableWatch(const TableWatch&) = delete;
  bool told() const { return commits_ != nullptr; }
  Result<std::uint32_t> generation() { return reader_.generation(); }
  // Whether a commit after generation `after`, up to `upto`, touched the
  // table. When that is not known (the kernel's word of commits lost or
  // late, or of a time before the watch last began), one did.
  bool touched(std::uint32_t after, std::uint32_t upto) {
    std::lock_guard<std::mutex> hold(lock_);
    if (static_cast<std::int32_t>(after - since_) < 0) return true;
    auto told = commits_->touched(after, upto, kCommitNotificationWait);
    if (told) return *told;
    // Listened to afresh: later readings can be told apart again.
    if (commits_->start(kNftTableName))
      if (auto generation = reader_.generation(); generation) since_ = *generation;
    return true;
  }

 private:
  NftReader& reader_;
  NftCommits* commits_ = nullptr;
  std::mutex lock_;
  std::uint32_t since_ = 0;  // the generation from which commits are told
};

// A set is read whole, and read again when changed meanwhile: as it was
// at one moment, nothing missing. No generation tells of the kernel's own
// changes to a hash set (its table grown or shrunk after a commit,
// expired elements taken out), and a dump across one skips some elements
// and repeats others; so a reading is kept only when the one before it
// held the same keys (of those that outlast both; one due sooner that only
// the earlier found is handed on too, while its time lasts). On a set where many
// entries expire the kernel takes some out during nearly every dump, and
// each dump then skips a few others: once two readings in turn disagree,
// what they found is united, with each reading after, until one finds no
// key (that outlasts the check) that the readings before it all missed;
// that union is handed on. A set whose readings still find more after
// kListingAttempts readings is not listed: the listing is cut.
//
// Told of commits, a reading is spoilt only by one that touched the
// table while it was read, and readings are united only while none
// touched it between them (an entry removed meanwhile is not listed);
// else by any commit while it was read (the reader's own check).
Reading readWhole(NftReader& reader, const std::string& set, TableWatch& watch) {
  Reading r(set);
  std::optional<ReadingDigest> before;
  std::optional<std::uint32_t> from;  // the generation the readings in turn began at
  std::vector<Entry> seen;            // what the readings that disagreed in turn found
  bool uniting = false;
  Clock::time_point seenAt;  // when the last of them ended (seen's times left are as then)
  std::vector<Entry> earlier;  // dueSoonOf the reading `before` tells of, until uniting
  Clock::time_point earlierEnded;
  Status spoilt;             // the last reading's failure
  for (int attempt = 1; attempt <= kListingAttempts; ++attempt) {
    r.records.clear();
    std::optional<std::uint32_t> began;
    if (watch.told()) {
      auto generation = watch.generation();
      if (!generation) {
        r.status = generation.error();
        return r;
      }
      began = *generation;
    }
    const Clock::time_point begun = Clock::now();
    ReadingDigest digest(begun);
    auto onElement = [&](std::string_view key, std::uint64_t expiresMs) {
      if (key.size() != r.records.keyBytes()) return true;
      r.records.add(key, expiresMs);
      digest.add(key, expiresMs);
      return true;
    };
    Status listed = began ? reader.elementsAcrossCommits(NFPROTO_INET, kNftTableName, set, onElement)
                          : reader.elements(NFPROTO_INET, kNftTableName, set, onElement);
    const Clock::time_point ended = Clock::now();
    if (!listed && listed.error().cause == "missing") {
      r.records.release();
      return r;
    }
    if (!listed && listed.error().cause != "interrupted") {
      r.status = listed.error();
      return r;
    }
    if (listed && began) {
      auto generation = watch.generation();
      if (!generation) {
        r.status = generation.error();
        return r;
      }
      if (watch.touched(*began, *generation))
        listed = Error{"netlink: the set " + set + " changed while it was read", "interrupted"};
      else if (from && watch.touched(*from, *began))
        before.reset();  // changed since the readings before: they count no more
    }
    spoilt = listed;
    if (!listed || !before) {
      if (listed) {
        before = std::move(digest);
        from = began;
        earlier = dueSoonOf(r.records, ended - begun);
        earlierEnded = ended;
      } else {
        before.reset();
      }
      seen.clear();
      uniting = false;
      continue;
    }
    // Once uniting, a reading that agrees with the one before finds nothing
    // new either: the union is handed on, not the last reading alone (two
    // in turn can miss the same key).
    if (!uniting && agree(*before, digest)) {
      addMissedSoon(r.records, earlier, earlierEnded);
      return r;
    }
    earlier.clear();
    std::vector<Entry> now = entriesOf(r.records);
    if (!uniting) {
      seen = std::move(now);
      uniting = true;
    } else if (unite(seen, now, millisecondsOf(ended - seenAt)) == 0) {
      r.records.release();
      for (const Entry& e : seen) r.records.add(std::string_view(e.key.data(), r.records.keyBytes()), e.expiresMs);
      return r;
    }
    seenAt = ended;
    before = std::move(digest);
  }
  r.status = spoilt ? Error{"netlink: the set " + set + " read differently " + std::to_string(kListingAttempts) +
                                " times",
                            "interrupted"}
                    : spoilt.error();
  return r;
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

Status listSets(NftReader& reader, const std::vector<std::string>& sets, const BlockedHandler& each,
                NftCommits* commits) {
  std::vector<std::string> ours;
  std::copy_if(sets.begin(), sets.end(), std::back_inserter(ours), isOurSet);
  TableWatch watch(reader, commits);
  // The kernel's dump is most of a listing's time, and runs on the reading
  // thread: sets are read on threads of their own, the next while one is
  // handed on (read here when no thread is to be had). The futures'
  // destructors wait for readings still under way.
  std::deque<std::future<Reading>> ahead;
  size_t next = 0;
  auto readNext = [&] {
    const std::string& set = ours[next++];
    try {
      ahead.push_back(std::async(std::launch::async, readWhole, std::ref(reader), set, std::ref(watch)));
    } catch (const std::system_error&) {
      ahead.push_back(std::async(std::launch::deferred, readWhole, std::ref(reader), set, std::ref(watch)));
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
