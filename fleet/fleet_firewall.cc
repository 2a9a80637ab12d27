#include "fleet/fleet_firewall.h"

#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

thread_local std::string tRequester;

// A bulk change waits longer: a second more for each 10,000 entries.
std::chrono::milliseconds bulkWait(size_t entries) {
  return kFleetApplyWait + std::chrono::milliseconds(entries / 10);
}

}  // namespace

void setFleetRequester(std::string tokenName) { tRequester = std::move(tokenName); }

FleetFirewall::FleetFirewall(EtcdClient& etcd, Firewall& local, FleetSync& sync, std::string host)
    : etcd_(etcd), local_(local), sync_(sync), host_(std::move(host)) {}

Error FleetFirewall::failed(const Error& error, size_t done) {
  sync_.noteUnreachable(error.text);
  Error failure{"fleet: " + error.text, kFleetUnavailable};
  if (done > 0) failure.done = done;
  return failure;
}

std::string FleetFirewall::valueFor(std::optional<std::chrono::seconds> timeout) const {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  json value{{"at", now}, {"host", host_}};
  if (!tRequester.empty()) value["token"] = tRequester;
  if (timeout) value["expires"] = now + timeout->count();
  return value.dump();
}

Status FleetFirewall::committed(Result<std::int64_t> revision) {
  if (!revision) return failed(revision.error());
  return sync_.waitApplied(*revision, kFleetApplyWait);
}

Status FleetFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  std::int64_t lease = 0;
  if (timeout) {
    auto granted = etcd_.grantLease(timeout->count());
    if (!granted) return failed(granted.error());
    lease = *granted;
  }
  return committed(etcd_.put(sync_.keyOf(address), valueFor(timeout), lease));
}

// A removal is refused, as on a host of its own, while a blocked range
// still covers the address: "removed" must mean no longer refused. (This
// host holds what etcd held when it last applied a change: a range blocked
// elsewhere just before is not seen, and the hosts then drop the address
// that the range still covers.)
Status FleetFirewall::remove(const Address& address) {
  if (auto free = notInsideBlockedRange(local_, address); !free) return free;
  return committed(etcd_.remove(sync_.keyOf(address)));
}

// A page of keys at a time: one delete of a million keys would come back
// to every host as one watch message of a million events. Only the keys
// that are entries go: another fleet's keys under a longer prefix, or a
// key that names an address in another way, are not this fleet's.
Status FleetFirewall::flush() {
  std::int64_t last = 0;
  size_t removed = 0;
  std::string from;
  std::vector<EtcdClient::Change> batch;
  while (true) {
    auto page = etcd_.range(sync_.prefix(), from, kFlushPageKeys, 0);
    if (!page) return failed(page.error(), removed);
    for (const EtcdKeyValue& kv : page->kvs) {
      if (!sync_.addressOf(kv.key)) continue;
      batch.push_back({kv.key, true, "", 0});
      if (batch.size() == kFleetTxnOps) {
        auto revision = etcd_.apply(batch);
        if (!revision) return failed(revision.error(), removed);
        last = *revision;
        removed += batch.size();
        batch.clear();
      }
    }
    if (!page->more || page->kvs.empty()) break;
    from = page->kvs.back().key + std::string(1, '\0');
  }
  if (!batch.empty()) {
    auto revision = etcd_.apply(batch);
    if (!revision) return failed(revision.error(), removed);
    last = *revision;
    removed += batch.size();
  }
  return last ? sync_.waitApplied(last, bulkWait(removed)) : Status{};
}

Status FleetFirewall::addMany(const std::vector<BulkEntry>& entries) {
  std::map<std::int64_t, std::int64_t> leases;  // by seconds
  std::vector<EtcdClient::Change> batch;
  std::int64_t last = 0;
  size_t done = 0;  // committed, in order
  auto send = [&]() -> Status {
    if (batch.empty()) return {};
    auto revision = etcd_.apply(batch);
    if (!revision) return failed(revision.error(), done);
    done += batch.size();
    batch.clear();
    last = *revision;
    return {};
  };
  for (const BulkEntry& entry : entries) {
    std::int64_t lease = 0;
    if (entry.timeout) {
      auto& id = leases[entry.timeout->count()];
      if (id == 0) {
        auto granted = etcd_.grantLease(entry.timeout->count());
        if (!granted) return failed(granted.error(), done);
        id = *granted;
      }
      lease = id;
    }
    batch.push_back({sync_.keyOf(entry.address), false, valueFor(entry.timeout), lease});
    if (batch.size() == kFleetTxnOps)
      if (auto sent = send(); !sent) return sent;
  }
  if (auto sent = send(); !sent) return sent;
  return last ? sync_.waitApplied(last, bulkWait(entries.size())) : Status{};
}

Status FleetFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  for (const BulkEntry& entry : entries)
    if (auto free = notInsideBlockedRange(local_, entry.address); !free) return free;
  std::vector<EtcdClient::Change> batch;
  std::int64_t last = 0;
  size_t done = 0;  // committed, in order
  for (size_t i = 0; i < entries.size(); ++i) {
    batch.push_back({sync_.keyOf(entries[i].address), true, "", 0});
    if (batch.size() == kFleetTxnOps || i + 1 == entries.size()) {
      auto revision = etcd_.apply(batch);
      if (!revision) return failed(revision.error(), done);
      done += batch.size();
      batch.clear();
      last = *revision;
    }
  }
  return last ? sync_.waitApplied(last, bulkWait(entries.size())) : Status{};
}

Status FleetFirewall::list(const BlockedHandler& each) {
  auto read = sync_.forEachBlocked([&](const BulkEntry& entry) { return each(BlockedEntry{entry.address, entry.timeout}); });
  if (!read) return failed(read.error());
  return {};
}
