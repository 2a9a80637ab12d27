#include "firewall/nft_set_migration.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <linux/netfilter.h>

#include "firewall/element_records.h"
#include "firewall/nft_set_layout.h"
#include "util/log.h"

namespace {

// What a reading of a set found, whatever the order: how many keys, and
// a sum of their hashes.
struct Tally {
  size_t count = 0;
  std::uint64_t sum = 0;
  void add(std::string_view key) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    ++count;
    sum += h * 0x9e3779b97f4a7c15ull;
  }
  bool operator==(const Tally&) const = default;
};

using Clock = std::chrono::steady_clock;

// An element put in the transaction that is due soon.
struct DueSoon {
  std::string set, key;
  Clock::time_point due;
};

// The elements due soon given the time they have left now (the last put
// of each), those whose time ran out taken out, in one transaction.
Status recount(NftWriter& writer, std::vector<DueSoon>& soon) {
  if (soon.empty()) return {};
  std::stable_sort(soon.begin(), soon.end(), [](const DueSoon& a, const DueSoon& b) {
    return std::tie(a.set, a.key) < std::tie(b.set, b.key);
  });
  const auto now = Clock::now();
  std::vector<ElementChange> adds, removes, again;
  for (size_t i = 0; i < soon.size(); ++i) {
    if (i + 1 < soon.size() && soon[i + 1].set == soon[i].set && soon[i + 1].key == soon[i].key) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soon[i].due - now).count();
    // In, out, and in again with the time left: a second add sets no
    // timeout anew on older kernels, and taking out what is not there
    // (collected meanwhile) would refuse the whole.
    adds.push_back({ElementChange::add, soon[i].set, soon[i].key, std::nullopt});
    removes.push_back({ElementChange::remove, soon[i].set, soon[i].key, std::nullopt});
    if (left >= static_cast<std::int64_t>(NftTransaction::kLeastTimeoutMs))
      again.push_back({ElementChange::add, soon[i].set, soon[i].key, static_cast<std::uint64_t>(left)});
  }
  adds.insert(adds.end(), removes.begin(), removes.end());
  adds.insert(adds.end(), again.begin(), again.end());
  return writer.apply(NFPROTO_INET, kNftTableName, adds);
}

}  // namespace

Result<size_t> migrateToShards(NftReader& reader, NftWriter& writer, const std::set<std::string>& sets,
                               const std::string& verdict, NftCommits* commits, std::uint32_t* readAt) {
  std::set<std::string> sharded;
  for (const std::string& set : sets)
    if (!isUnshardedSet(set)) sharded.insert(set);
  const std::set<std::string> shards = shardSets();
  sharded.insert(shards.begin(), shards.end());
  Error last{"no attempt made"};
  for (int attempt = 1; attempt <= kMigrationAttempts; ++attempt) {
    // Commits from here on are told, to know whether one touched the table.
    const bool told = commits && commits->start(kNftTableName);
    // The kernel refuses the transaction if anything is committed after
    // this, the readings below among what it was built from.
    auto generation = reader.generation();
    if (!generation) return generation.error();
    if (readAt) *readAt = *generation;
    NftTransaction transaction(NFPROTO_INET, kNftTableName, *generation);
    // Told of commits, the sets are read whatever is committed elsewhere
    // meanwhile (another program's tables may change every few
    // milliseconds, and a large set takes long to read).
    auto readSet = [&](const std::string& set, const NftReader::ElementHandler& each) {
      return told ? reader.elementsAcrossCommits(NFPROTO_INET, kNftTableName, set, each)
                  : reader.elements(NFPROTO_INET, kNftTableName, set, each);
    };
    putTable(transaction, sharded, verdict);
    std::vector<DueSoon> soon;
    auto putElement = [&](const std::string& shard, std::string_view key, std::uint64_t expiresMs) {
      transaction.addElement(shard, key, expiresMs);
      if (expiresMs != 0 && expiresMs <= static_cast<std::uint64_t>(
                                            std::chrono::milliseconds(kRecountedWithin).count()) &&
          soon.size() < kRecountedAtMost)
        soon.push_back({shard, std::string(key), Clock::now() + std::chrono::milliseconds(expiresMs)});
    };
    bool again = false;
    size_t moved = 0;  // as the last reading of each set found them
    for (const std::string& set : sets) {
      if (!isUnshardedSet(set)) continue;
      // Read twice at once (the kernel's dump of one large set costs the
      // square of its size, so the second on a thread of its own): a dump
      // that the kernel's resizing of a hash table runs under can miss
      // elements or give some twice (and a set just filled is resized for
      // a while). The second starts once the first has given something,
      // so that the two are never at the same place when a resize comes
      // (both would miss the same). When the two differ, the second's
      // elements and a third reading's are put in too: what any reading
      // found is moved (the second's are held until then, in blocks).
      Tally first, second, third;
      Tally* tally = &first;
      Status checked;
      std::thread checking;
      // The second reading's, each with its time left as at heldFrom (the
      // transaction counts an element's time down from when it is put).
      ElementRecords held(isV6Set(set) ? 16 : 4);
      const auto heldFrom = std::chrono::steady_clock::now();
      auto heldFor = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heldFrom).count());
      };
      auto check = [&] {
        checking = std::thread([&] {
          checked = readSet(set, [&](std::string_view key, std::uint64_t expiresMs) {
            if (!fromSetElement(set, key) || key.size() != held.keyBytes()) return true;
            second.add(key);
            held.add(key, expiresMs == 0 ? 0 : expiresMs + heldFor());
            return true;
          });
        });
      };
      auto put = [&](std::string_view key, std::uint64_t expiresMs) {
        auto address = fromSetElement(set, key);
        if (!address) return true;
        putElement(setNameFor(*address), key, expiresMs);
        tally->add(key);
        if (!checking.joinable() && tally == &first) check();
        return true;
      };
      Status read = readSet(set, put);
      if (!checking.joinable()) check();
      checking.join();
      if (read && !checked) read = checked;
      if (read && first != second) {
        const std::uint64_t since = heldFor();
        held.forEach([&](std::string_view key, std::uint64_t expiresMs) {
          // One whose time ran out meanwhile is given the least.
          const std::uint64_t left = expiresMs == 0 ? 0 : expiresMs > since ? expiresMs - since : 1;
          putElement(setNameFor(*fromSetElement(set, key)), key, left);
          return true;
        });
        held.release();
        tally = &third;
        read = readSet(set, put);
      }
      held.release();
      if (!read) {
        if (read.error().cause != "interrupted") return read.error();
        last = read.error();
        again = true;
        break;
      }
      moved += (first == second ? first : third).count;
      transaction.deleteSet(set);
    }
    if (again) continue;
    Status done;
    if (!told) {
      done = writer.commit(transaction);
    } else {
      // What was read is true at the generation now when no commit since
      // the reading began touched this table: sent for that generation
      // (and again when another commit comes first).
      for (int send = 1; send <= kMigrationSends; ++send) {
        // The elements' times left counted down before the generation is
        // read: the commit's own count then finds no time passed, and adds
        // nothing between that reading and the send (when another table's
        // commit in between has the kernel refuse it).
        transaction.finish();
        auto now = reader.generation();
        if (!now) return now.error();
        auto touched = commits->touched(*generation, *now, kCommitNotificationWait);
        if (!touched || *touched) {
          done = Error{touched ? "the table was changed while it was read" : touched.error().text, "changed"};
          break;
        }
        transaction.setGeneration(*now);
        done = writer.commit(transaction);
        if (done || done.error().cause != "changed") break;
      }
    }
    if (done) {
      if (commits) commits->stop();
      if (auto recounted = recount(writer, soon); !recounted)
        logger::joined({std::string(kNftTable) + ": the times left of the addresses due soon not counted again:",
                        recounted.error().text});
      return moved;
    }
    if (done.error().cause != "changed") return done.error();
    last = done.error();
  }
  return prefixed("the table changed while it was read, " + std::to_string(kMigrationAttempts) + " times: ", last);
}
