#include "fleet/fleet_firewall.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/log.h"
#include "util/text.h"

using json = nlohmann::json;

namespace {

thread_local std::string tRequester;

// A bulk change waits longer: a second more for each 10,000 entries.
std::chrono::milliseconds bulkWait(size_t entries) {
  return kFleetApplyWait + std::chrono::milliseconds(entries / 10);
}

// Transactions a bulk change keeps in flight at once, each on a
// connection of its own: etcd's leader takes more keys a second the more
// come at once, up to about 12 here (1,000,000 adds in 28-32 s with 12 to
// 24, 43 s with 4).
constexpr size_t kTxnsInFlight = 16;
// Transactions of single changes in flight at once: one, so that the
// changes that come while it is in flight go together in the next (etcd
// takes a transaction of several in about the time of one, some 3 ms with
// three members; with two in flight each carried fewer, and 8 clients got
// 670-760 answered adds a second where one gives 820-1,040).
constexpr int kTogetherInFlight = 1;
// How long after its first failure a transaction is tried again (after
// 0.2, 0.4, 0.8, 1.6 s; a leader election takes about a second, and a
// member that waits for a leader may answer at the end of the call's
// time, or not at all): puts and deletes are the same done twice.
constexpr std::chrono::milliseconds kTxnRetryTime{4'000};

struct Sent {
  size_t done = 0;        // changes committed, in order from the first
  std::int64_t first = 0;  // the lowest revision committed
  std::int64_t last = 0;   // the highest
  std::optional<Error> error;
};

// One transaction of changes. Those made only while their key is as read
// go first on the condition that all are (cheap); when one is not, each
// goes as a transaction of its own inside the one sent, and as etcd counts
// both against its limit, in two halves.
Result<std::int64_t> sendBatch(EtcdClient& etcd, const std::vector<EtcdClient::Unchanged>& unchanged,
                               const std::vector<EtcdClient::Change>& batch) {
  std::vector<EtcdClient::Unchanged> all = unchanged;
  std::vector<EtcdClient::Change> plain = batch;
  for (EtcdClient::Change& c : plain)
    if (c.onlyIfAt) {
      all.push_back({c.key, *c.onlyIfAt});
      c.onlyIfAt.reset();
    }
  if (all.size() == unchanged.size()) return etcd.applyIf(unchanged, batch);
  auto revision = etcd.applyIf(all, plain);
  if (revision || revision.error().cause != kEtcdChanged) return revision;
  std::int64_t last = 0;
  for (size_t from = 0; from < batch.size(); from += kFleetTxnOps / 2) {
    const std::vector<EtcdClient::Change> half(batch.begin() + static_cast<std::ptrdiff_t>(from),
                                               batch.begin() + static_cast<std::ptrdiff_t>(std::min(batch.size(), from + kFleetTxnOps / 2)));
    auto done = etcd.applyIf(unchanged, half);
    if (!done) return done.error();
    last = std::max(last, *done);
  }
  return last;
}

// The changes 0..count-1 (made by `change`, on any thread) in transactions
// of kFleetTxnOps, kTxnsInFlight at a time, each only while the keys of
// `unchanged` are (a flush of the fleet marked at a revision); a
// transaction that fails is tried again, and after the first that fails
// for good (or finds a key of `unchanged` changed), none further is begun.
// None is begun either while the one kTxnsInFlight before it is still
// under way (a slow one is tried again for a while): past the first that
// fails, at most kTxnsInFlight - 1 may have been sent.
Sent sendChanges(EtcdClient& etcd, size_t count, const std::function<EtcdClient::Change(size_t)>& change,
                 const std::vector<EtcdClient::Unchanged>& unchanged = {}) {
  const size_t perTxn = kFleetTxnOps;
  const size_t batches = (count + perTxn - 1) / perTxn;
  std::vector<std::int64_t> revisions(batches, 0);
  std::vector<std::optional<Error>> errors(batches);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{batches};
  // The window: every transaction before `lowest` is over.
  std::mutex windowLock;
  std::condition_variable windowMoved;
  std::vector<bool> over(batches, false);
  size_t lowest = 0;
  auto finish = [&](size_t b) {
    std::lock_guard<std::mutex> hold(windowLock);
    over[b] = true;
    while (lowest < batches && over[lowest]) ++lowest;
    windowMoved.notify_all();
  };
  auto work = [&] {
    for (size_t b; (b = next++) < batches;) {
      {
        // Each transaction before it ends within its tries' time.
        std::unique_lock<std::mutex> hold(windowLock);
        windowMoved.wait(hold, [&] { return b < lowest + kTxnsInFlight || b >= firstFailed.load(); });
      }
      if (b >= firstFailed.load()) {
        finish(b);
        continue;
      }
      std::vector<EtcdClient::Change> batch;
      for (size_t i = b * perTxn; i < std::min(count, (b + 1) * perTxn); ++i) batch.push_back(change(i));
      auto send = [&] { return sendBatch(etcd, unchanged, batch); };
      Result<std::int64_t> revision = send();
      const auto failedAt = std::chrono::steady_clock::now();
      for (auto pause = std::chrono::milliseconds(200);
           !revision && revision.error().cause != kEtcdChanged && b < firstFailed.load() &&
           std::chrono::steady_clock::now() + pause < failedAt + kTxnRetryTime;
           pause *= 2) {
        std::this_thread::sleep_for(pause);
        revision = send();
      }
      if (revision) {
        revisions[b] = *revision;
        finish(b);
        continue;
      }
      errors[b] = revision.error();
      for (size_t seen = firstFailed.load(); b < seen && !firstFailed.compare_exchange_weak(seen, b);) {
      }
      finish(b);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(batches, kTxnsInFlight); ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  Sent sent;
  for (size_t b = 0; b < batches; ++b) {
    if (errors[b] || revisions[b] == 0) {
      if (!sent.error) sent.error = errors[b] ? *errors[b] : Error{"not sent"};
      continue;
    }
    if (!sent.error) sent.done += std::min(count, (b + 1) * perTxn) - b * perTxn;
    sent.first = sent.first == 0 ? revisions[b] : std::min(sent.first, revisions[b]);
    sent.last = std::max(sent.last, revisions[b]);
  }
  return sent;
}

}  // namespace

std::string flushKeyOf(const std::string& blocked) {
  constexpr std::string_view kBlocked = "blocked/";
  std::string key = blocked;
  if (key.size() >= kBlocked.size() && key.compare(key.size() - kBlocked.size(), kBlocked.size(), kBlocked) == 0)
    key.resize(key.size() - kBlocked.size());
  return key + "flushed";
}

void setFleetRequester(std::string tokenName) { tRequester = std::move(tokenName); }

FleetFirewall::FleetFirewall(EtcdClient& etcd, Firewall& local, FleetSync& sync, std::string host)
    : ForwardingFirewall(local),
      etcd_(etcd),
      local_(local),
      sync_(sync),
      host_(std::move(host)),
      flushKey_(flushKeyOf(sync_.prefix())) {}

Error FleetFirewall::failed(const Error& error, size_t done) {
  sync_.noteUnreachable(error.text);
  Error failure{"fleet: " + error.text, kFleetUnavailable};
  if (done > 0) failure.done = done;
  return failure;
}

std::string FleetFirewall::valueFor(std::optional<std::chrono::seconds> timeout) const {
  return valueFor(timeout, tRequester);
}

std::string FleetFirewall::valueFor(std::optional<std::chrono::seconds> timeout, const std::string& requester) const {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  json value{{"at", now}, {"host", host_}};
  if (!requester.empty()) value["token"] = requester;
  if (timeout) value["expires"] = now + timeout->count();
  return value.dump();
}

Status FleetFirewall::committed(Result<std::int64_t> revision, const FleetSync::Mark& before, bool changed) {
  if (!revision) return failed(revision.error());
  return sync_.waitApplied(*revision, kFleetApplyWait, before, *revision, changed);
}

// Many clients adding one address each through one host: a transaction
// of one put each would cost etcd a raft entry, and every host a watch
// message, each. A caller that finds fewer than kTogetherInFlight
// transactions in flight sends what waits (a key at most once in a
// transaction, as etcd asks); the others wait for theirs to be sent. All
// of a transaction commit, or none. (Changes made at once have no order
// between them; one client's next change waits for the answer to its
// last.)
Result<std::int64_t> FleetFirewall::together(EtcdClient::Change change, bool* changed) {
  Waiting mine{std::move(change), std::nullopt};
  std::unique_lock<std::mutex> hold(waitingLock_);
  waiting_.push_back(&mine);
  while (!mine.result) {
    // Mine is on its way when it no longer waits.
    if (sending_ >= kTogetherInFlight || waiting_.empty()) {
      sent_.wait(hold);
      continue;
    }
    ++sending_;
    std::vector<Waiting*> batch;
    std::vector<EtcdClient::Change> changes;
    std::set<std::string_view> keys;
    while (!waiting_.empty() && batch.size() < kFleetTxnOps && keys.insert(waiting_.front()->change.key).second) {
      batch.push_back(waiting_.front());
      changes.push_back(waiting_.front()->change);
      waiting_.pop_front();
    }
    hold.unlock();
    std::vector<bool> changedEach;
    Result<std::int64_t> revision = etcd_.apply(changes, &changedEach);
    hold.lock();
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->result = revision;
      if (i < changedEach.size()) batch[i]->changed = changedEach[i];
    }
    --sending_;
    sent_.notify_all();
  }
  if (changed) *changed = mine.changed;
  return std::move(*mine.result);
}

Status FleetFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  const auto before = sync_.mark();
  std::int64_t lease = 0;
  if (timeout) {
    auto granted = etcd_.grantLease(timeout->count());
    if (!granted) return failed(granted.error());
    lease = *granted;
  }
  return committed(together(EtcdClient::Change{sync_.keyOf(address), false, valueFor(timeout), lease}), before);
}

// A removal is refused, as on a host of its own, while a blocked range
// still covers the address: "removed" must mean no longer refused. (This
// host holds what etcd held when it last applied a change: a range blocked
// elsewhere just before is not seen, and the hosts then drop the address
// that the range still covers.)
Status FleetFirewall::remove(const Address& address) {
  if (auto free = notInsideBlockedRange(local_, address); !free) return free;
  const auto before = sync_.mark();
  bool changed = true;
  auto revision = together(EtcdClient::Change{sync_.keyOf(address), true, "", 0}, &changed);
  // A delete that found no key is given etcd's latest revision, which may
  // be of a key the watch never brings (another application's, the flush
  // mark): waiting for it can wait in vain. Nor does it do to answer once
  // the address is not blocked here: a put and a delete of it made
  // elsewhere before may still be on their way. A revision of the host's
  // own among the entries, after it, is one the watch brings.
  if (revision && !changed && sync_.mark().applied < *revision) {
    const std::int64_t awaited = steppedPast(*revision);
    return sync_.waitApplied(awaited, kFleetApplyWait, before, awaited, awaited != *revision);
  }
  return committed(std::move(revision), before, changed);
}

std::int64_t FleetFirewall::steppedPast(std::int64_t revision) {
  const std::string key = sync_.stepKeyOf(host_);
  json value{{"at", static_cast<std::int64_t>(std::time(nullptr))}, {"host", host_}};
  auto stepped = etcd_.put(key, value.dump());
  if (stepped) return *stepped;
  logger::joined({"fleet: writing", logger::shown(key), "failed (" + oneLine(stepped.error().text) +
                                                          "); waiting for etcd's revision instead"});
  return revision;
}

// A page of keys at a time: one delete of a million keys would come back
// to every host as one watch message of a million events. Only the keys
// that are entries go: another fleet's keys under a longer prefix, or a
// key that names an address in another way, are not this fleet's.
//
// The flush is marked in etcd first, and takes only what etcd held at the
// mark: a key put again after it (by a bulk change that found the mark
// moved, or by anyone) stays. So a flush and a bulk change, through any
// hosts, come out as one order of the two.
Status FleetFirewall::flush() {
  const auto before = sync_.mark();
  json mark{{"at", static_cast<std::int64_t>(std::time(nullptr))}, {"host", host_}};
  auto marked = etcd_.put(flushKey_, mark.dump());
  if (!marked) return failed(marked.error());
  std::int64_t first = 0, last = 0;
  size_t removed = 0;
  std::string from;
  while (true) {
    auto page = etcd_.range(sync_.prefix(), from, kFlushPageKeys, *marked);
    if (!page) return failed(page.error(), removed);
    std::vector<const EtcdKeyValue*> keys;
    for (const EtcdKeyValue& kv : page->kvs)
      if (sync_.addressOf(kv.key)) keys.push_back(&kv);
    // Each delete is made only when its key is as read.
    auto sent = sendChanges(etcd_, keys.size(), [&](size_t i) {
      return EtcdClient::Change{keys[i]->key, true, "", 0, keys[i]->modRevision};
    });
    removed += sent.done;
    if (sent.error) return failed(*sent.error, removed);
    if (sent.first != 0 && first == 0) first = sent.first;
    last = std::max(last, sent.last);
    if (!page->more || page->kvs.empty()) break;
    from = page->kvs.back().key + std::string(1, '\0');
  }
  if (last) return sync_.waitApplied(last, bulkWait(removed), before, first);
  // Nothing to delete: etcd held no entry at the mark, which is no revision
  // the watch brings; what this host has still to apply from before it
  // (an entry added and deleted elsewhere) is, up to the step after it.
  if (sync_.mark().applied >= *marked) return {};
  return sync_.waitApplied(steppedPast(*marked), kFleetApplyWait, before, *marked);
}

Result<std::int64_t> FleetFirewall::flushMark() {
  auto page = etcd_.range(flushKey_, "", 1, 0, true);
  if (!page) return page.error();
  return page->kvs.empty() || page->kvs.front().key != flushKey_ ? 0 : page->kvs.front().modRevision;
}

Status FleetFirewall::addMany(const std::vector<BulkEntry>& entries) {
  const auto before = sync_.mark();
  // A lease for each timeout, first; then the puts.
  std::map<std::int64_t, std::int64_t> leases;  // by seconds
  for (const BulkEntry& entry : entries) {
    if (!entry.timeout) continue;
    auto& id = leases[entry.timeout->count()];
    if (id != 0) continue;
    auto granted = etcd_.grantLease(entry.timeout->count());
    if (!granted) return failed(granted.error());
    id = *granted;
  }
  const std::string requester = tRequester;  // the changes are made on other threads too
  auto change = [&](size_t i) {
    const BulkEntry& entry = entries[i];
    return EtcdClient::Change{sync_.keyOf(entry.address), false, valueFor(entry.timeout, requester),
                              entry.timeout ? leases.at(entry.timeout->count()) : 0};
  };
  // Every transaction is sent on the fleet's flush mark as it was at the
  // start: one that finds it moved (a flush began meanwhile, through any
  // host) is not applied, and the whole change is sent again after the
  // flush's mark, so that all of it stands.
  for (int round = 0;; ++round) {
    auto mark = flushMark();
    if (!mark) return failed(mark.error());
    auto sent = sendChanges(etcd_, entries.size(), change, {{flushKey_, *mark}});
    if (sent.error && sent.error->cause == kEtcdChanged) {
      if (round + 1 < kBulkRoundsAfterFlushes) continue;
      return Error{"fleet: the fleet was flushed " + std::to_string(kBulkRoundsAfterFlushes) +
                       " times while this change was under way; none of it may stand",
                   kFleetUnavailable};
    }
    if (sent.error) return failed(*sent.error, sent.done);
    return sent.last ? sync_.waitApplied(sent.last, bulkWait(entries.size()), before, sent.first) : Status{};
  }
}

Status FleetFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  for (const BulkEntry& entry : entries)
    if (auto free = notInsideBlockedRange(local_, entry.address); !free) return free;
  const auto before = sync_.mark();
  auto sent = sendChanges(etcd_, entries.size(), [&](size_t i) {
    return EtcdClient::Change{sync_.keyOf(entries[i].address), true, "", 0};
  });
  if (sent.error) return failed(*sent.error, sent.done);
  if (!sent.last) return {};
  // The last transaction may have deleted nothing (see remove): a step
  // after all of them is a revision the watch brings.
  return sync_.waitApplied(steppedPast(sent.last), bulkWait(entries.size()), before, sent.first);
}

Status FleetFirewall::list(const BlockedHandler& each) {
  auto read = sync_.forEachBlocked([&](const BulkEntry& entry) { return each(BlockedEntry{entry.address, entry.timeout}); });
  if (!read) return failed(read.error());
  return {};
}
