// Commands the fleet tests run in the namespaces they make: their output,
// and a wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/process.h"

namespace fleet_commands {

using Clock = std::chrono::steady_clock;

// The command's output and error text; its exit status in *status (-1
// when it could not be run).
inline std::string run(const std::vector<std::string>& argv, int* status = nullptr,
                       std::chrono::seconds timeout = std::chrono::seconds(20)) {
  RunSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.timeout = timeout;
  auto r = runProcess(spec);
  if (status) *status = r ? r->exitStatus : -1;
  return r ? r->out + r->err : r.error().text;
}

inline void must(const std::vector<std::string>& argv) {
  int status = 0;
  std::string out = run(argv, &status);
  ASSERT_EQ(status, 0) << argv[1] << " " << argv[2] << ": " << out;
}

// Polls until the condition holds (at most limit).
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A network namespace of its own with the address on its eth0, joined to
// the bridge (in the caller's namespace) by a veth pair.
inline void attachToBridge(const std::string& bridge, const std::string& ns, const std::string& address) {
  const char* const ip = "/usr/sbin/ip";
  must({ip, "netns", "add", ns});
  must({ip, "link", "add", "v" + ns, "type", "veth", "peer", "name", "eth0", "netns", ns});
  must({ip, "link", "set", "v" + ns, "master", bridge, "up"});
  must({ip, "-n", ns, "addr", "add", address + "/24", "dev", "eth0"});
  must({ip, "-n", ns, "link", "set", "eth0", "up"});
  must({ip, "-n", ns, "link", "set", "lo", "up"});
}

}  // namespace fleet_commands
