#include "firewall/nft_set_migration.h"

#include <thread>

#include <linux/netfilter.h>

#include "firewall/nft_set_layout.h"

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

}  // namespace

Result<size_t> migrateToShards(NftReader& reader, NftWriter& writer, const std::set<std::string>& sets,
                               const std::string& verdict) {
  std::set<std::string> sharded;
  for (const std::string& set : sets)
    if (!isUnshardedSet(set)) sharded.insert(set);
  const std::set<std::string> shards = shardSets();
  sharded.insert(shards.begin(), shards.end());
  Error last{"no attempt made"};
  for (int attempt = 1; attempt <= kMigrationAttempts; ++attempt) {
    // The kernel refuses the transaction if anything is committed after
    // this, the readings below among what it was built from.
    auto generation = reader.generation();
    if (!generation) return generation.error();
    NftTransaction transaction(NFPROTO_INET, kNftTableName, *generation);
    putTable(transaction, sharded, verdict);
    bool again = false;
    size_t moved = 0;  // as the last reading of each set found them
    for (const std::string& set : sets) {
      if (!isUnshardedSet(set)) continue;
      // Read twice at once (the kernel's dump of one large set costs the
      // square of its size, so the second on a thread of its own): a dump
      // that the kernel's resizing of a hash table runs under can miss
      // elements or give some twice (and a set just filled is resized for
      // a while). When the two differ, a third reading's elements are put
      // in too: what any reading found is moved.
      Tally first, second, third;
      Tally* tally = &first;
      auto put = [&](std::string_view key, std::uint64_t expiresMs) {
        auto address = fromSetElement(set, key);
        if (!address) return true;
        transaction.addElement(setNameFor(*address), key, expiresMs);
        tally->add(key);
        return true;
      };
      Status checked;
      std::thread checking([&] {
        checked = reader.elements(NFPROTO_INET, kNftTableName, set, [&](std::string_view key, std::uint64_t) {
          if (fromSetElement(set, key)) second.add(key);
          return true;
        });
      });
      Status read = reader.elements(NFPROTO_INET, kNftTableName, set, put);
      checking.join();
      if (read && !checked) read = checked;
      if (read && first != second) {
        tally = &third;
        read = reader.elements(NFPROTO_INET, kNftTableName, set, put);
      }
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
    auto done = writer.commit(transaction);
    if (done) return moved;
    if (done.error().cause != "changed") return done.error();
    last = done.error();
  }
  return prefixed("the table changed while it was read, " + std::to_string(kMigrationAttempts) + " times: ", last);
}
