/*
 * Turns an option text into protected ranges and tests proposed blocks against them. Parsing keeps
 * the fixed ranges and a flag for "self"; current() joins these with the interface and learnt
 * addresses and reuses the joined list while its sources are unchanged. A LockOutGuard takes that
 * list once, then checks a block against the caller first and the list second. setAllowlist()
 * stores a bare pointer, so the allowlist must live as long as guards are made from it.
 */
#include "access/allowlist.h"

#include <algorithm>
#include <memory>

namespace {

const Allowlist* gAllowlist = nullptr;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool overlaps(const Address& a, const Address& b) {
  if (a.v6 != b.v6) return false;
  int bits = std::min(a.prefix, b.prefix);
  int whole = bits / 8;
  for (int i = 0; i < whole; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (int rest = bits % 8) {
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    if ((a.bytes[whole] & mask) != (b.bytes[whole] & mask)) return false;
  }
  return true;
}

Result<Allowlist> Allowlist::parse(std::string_view list, InterfaceReader interfaces) {
  Allowlist allowlist;
  if (!interfaces) {
    auto watch = std::make_shared<InterfaceWatch>();
    interfaces = [watch] { return watch->current(); };
  }
  allowlist.interfaces_ = std::move(interfaces);
  if (trimmed(list) == "none") return allowlist;
  // The bound is <= so that a trailing comma or an empty list still yields one empty entry and is
  // refused: "self," comes back here with start 5 and size 5.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view entry = trimmed(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) return Error{"-allow: an empty entry"};
    if (entry == "self") {
      allowlist.self_ = true;
      continue;
    }
    Result<Address> address = Error{"not an address"};
    if (size_t slash = entry.find('/'); slash != std::string_view::npos)
      address = parseRange(entry.substr(0, slash), entry.substr(slash + 1));
    else if (auto single = parseAddress(entry))
      address = *single;
    if (!address)
      return Error{"-allow: \"" + std::string(entry) + "\" is not an address, a range, self or none"};
    allowlist.ranges_.push_back(unmapped(*address));
  }
  return allowlist;
}

void Allowlist::protect(const Address& address, std::string shown) {
  // An IPv4-mapped form ("::ffff:192.0.2.1") is the IPv4 address's: what
  // is blocked and the peers the server sees are made IPv4 so too.
  always_.push_back(Entry{unmapped(address), std::move(shown), true});
  // A new object rather than a cleared one, because copies of an Allowlist share made_ and must
  // not be handed entries made from this one's always_.
  made_ = std::make_shared<Made>();  // made before this one counted
}

void Allowlist::protectLearnt(std::shared_ptr<const LearntAddresses> learnt, std::string label) {
  learnt_ = std::move(learnt);
  learntLabel_ = std::move(label);
  made_ = std::make_shared<Made>();
}

LearntAddresses::Snapshot Allowlist::learntNow() const { return learnt_ ? learnt_->snapshot() : LearntAddresses::Snapshot{}; }

std::shared_ptr<const std::vector<Allowlist::Entry>> Allowlist::current() const {
  // Only the version is read each time; the addresses when it changed.
  const std::uint64_t learntVersion = learnt_ ? learnt_->version() : 0;
  if (!self_) {
    std::lock_guard<std::mutex> hold(made_->lock);
    if (!made_->entries || made_->learntVersion != learntVersion) {
      auto learnt = learntNow();
      made_->entries = std::make_shared<const std::vector<Entry>>(make(std::vector<InterfaceAddress>{}, learnt.addresses));
      // The snapshot's version is stored, not the one read at the top: if an address was learnt in
      // between, the list already holds it and the next call finds the versions equal.
      made_->learntVersion = learnt.version;
    }
    return made_->entries;
  }
  auto own = interfaces_();
  // A failed read is not cached: its catch-all entries serve this call alone, and made_ keeps the
  // last good list.
  if (!own) return std::make_shared<const std::vector<Entry>>(make(own, learntNow().addresses));
  std::lock_guard<std::mutex> hold(made_->lock);
  if (!made_->entries || made_->from != *own || made_->learntVersion != learntVersion) {
    auto learnt = learntNow();
    made_->entries = std::make_shared<const std::vector<Entry>>(make(own, learnt.addresses));
    made_->from = std::move(*own);
    made_->learntVersion = learnt.version;
  }
  return made_->entries;
}

std::vector<Allowlist::Entry> Allowlist::make(const Result<std::vector<InterfaceAddress>>& own,
                                              const std::vector<Address>& learnt) const {
  // These and the learnt entries go first because risk() reports the first overlap: a block that
  // hits both one of them and an ordinary range is then reported as controlPlane.
  std::vector<Entry> out = always_;
  for (const Address& address : learnt) out.push_back(Entry{address, learntLabel_ + " (" + address.text() + ")", true});
  for (const Address& range : ranges_) out.push_back(Entry{range, range.text()});
  if (!self_) return out;
  if (!own) {
    for (bool v6 : {false, true}) {
      Address all;
      all.v6 = v6;
      all.prefix = 0;
      out.push_back(Entry{all, "self (" + own.error().text + ")"});
    }
    return out;
  }
  for (const InterfaceAddress& mine : own.value()) {
    Address address;
    address.v6 = mine.v6;
    address.bytes = mine.bytes;
    address.prefix = mine.prefix < 0 ? address.bits() : std::min(mine.prefix, address.bits());
    out.push_back(Entry{address, "self (" + address.text() + ")"});
  }
  return out;
}

void setAllowlist(const Allowlist* allowlist) { gAllowlist = allowlist; }

LockOutGuard::LockOutGuard(const std::string& peer) : caller_(parseAddress(peer)) {
  if (caller_) caller_ = unmapped(*caller_);
  if (gAllowlist != nullptr) allowed_ = gAllowlist->current();
}

std::optional<LockOutGuard::Risk> LockOutGuard::risk(const Address& blocked) const {
  if (caller_ && overlaps(blocked, *caller_)) return Risk{true, caller_->text()};
  if (!allowed_) return std::nullopt;
  for (const Allowlist::Entry& entry : *allowed_)
    if (overlaps(blocked, entry.range)) return Risk{false, entry.shown, entry.controlPlane};
  return std::nullopt;
}
