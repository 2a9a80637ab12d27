/*
 * Keeps a host from blocking its own etcd endpoints. Addresses that names give at start are
 * protected directly, while those that connections reach later come through a callback; both go
 * into one LearntAddresses, which the allowlist is handed. main sets the callback before creating
 * clients from the options.
 */
#include "app/fleet_guard.h"

#include <string>
#include <vector>

#include "address/address_text.h"
#include "util/log.h"

namespace {

// An address that a connection to an etcd endpoint reached: one the name
// did not give at start is never blocked from now on either, said once.
void learnMember(LearntAddresses& learnt, const std::string& endpoint, const std::string& text) {
  auto address = parseAddress(text);
  if (!address) return;
  const LearntAddresses::Learnt outcome = learnt.learn(*address);
  if (!outcome.fresh) return;
  const std::string shown = unmapped(*address).text();
  std::string line = "fleet: etcd " + endpoint + " is now at " + shown + ": never blocking it (etcd endpoint (" + shown + "))";
  if (outcome.dropped)
    line += "; no longer guarding " + outcome.dropped->text() + ", the one reached least lately of the " +
            std::to_string(kLearntAddressLimit) + " learnt";
  logger::joined({line});
}

}  // namespace

void learnReachedAddresses(EtcdOptions& options, const std::shared_ptr<LearntAddresses>& reached) {
  // Captured by value, so copies of the options, such as the watch's, share the set and keep it
  // alive.
  options.reached = [reached](const std::string& endpoint, const std::string& address) {
    learnMember(*reached, endpoint, address);
  };
}

Status guardFleetEndpoints(Allowlist& allowlist, const EtcdClient& etcd, const EtcdGrpcWatch* watch,
                           const std::shared_ptr<LearntAddresses>& reached) {
  // Both lookups come before the first protect, so a name that fails leaves the allowlist
  // untouched.
  auto members = etcd.endpointAddresses();
  if (!members) return Error{"-fleet: " + members.error().text};
  if (watch) {
    auto watched = watch->endpointAddresses();
    if (!watched) return Error{"-fleet-watch: " + watched.error().text};
    members->insert(members->end(), watched->begin(), watched->end());
  }
  for (const std::string& text : *members)
    if (auto member = parseAddress(text)) {
      allowlist.protect(*member, "etcd endpoint (" + unmapped(*member).text() + ")");
      // Without this, the first connection there would be announced as a new address.
      reached->knownAtStart(*member);
    }
  allowlist.protectLearnt(reached, "etcd endpoint");
  return {};
}
