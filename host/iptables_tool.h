// A handle on the host's IPv4 packet filter through its iptables command.
//
// create() finds "iptables" on the executable search path (on every call,
// so a tool that is replaced or removed is noticed) and learns its version
// (remembered per tool file, by device, inode, size and modification time).
// Each operation runs the tool by argv. With a tool of version 1.4.20 or
// later every run gets "--wait"; with older ones each run holds an exclusive
// lock on the xtables lock file instead.
//
// A run that ends with a non-zero exit status fails with the text
// "running [PATH ARGS]: exit status N: STDERR".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/process.h"
#include "util/result.h"

struct ToolVersion {
  int major = 0, minor = 0, patch = 0;
  bool atLeast(int ma, int mi, int pa) const;
};

// The first "v" followed by three dot-separated decimal numbers.
std::optional<ToolVersion> parseToolVersion(std::string_view text);

// How long one tool run may take before it is killed.
inline constexpr std::chrono::seconds kToolRunTimeout{30};
// How long a run waits for the lock file (tools without --wait only).
inline constexpr std::chrono::seconds kLockWaitLimit{10};
inline constexpr const char* kLockFile = "/var/run/xtables.lock";
// The cause of an error when another process holds the xtables lock: a
// tool that waited for it until its run was killed, one that said so and
// gave up, or (tools without --wait) our own wait for it ran out.
inline constexpr std::string_view kXtablesLockBusy = "xtables lock held by another process";

using RuleWords = std::vector<std::string>;
using LineHandler = std::function<bool(std::string_view line)>;

// The text of a failed run ("running [...]: exit status N: STDERR"), with
// a note when the error output was cut.
Error runFailure(const RunSpec& spec, const RunOutcome& outcome);
// Whether another process holds the xtables lock file right now. Probes
// made at once do not see each other; while this process holds the lock
// itself (for a run of a tool that cannot wait for it) it cannot tell,
// and says no.
bool xtablesLockHeld(const char* path = kLockFile);

class IptablesTool {
 public:
  static Result<IptablesTool> create();

  // "-t TABLE -S": hands each listing line to onLine until it returns false;
  // ending the listing early that way counts as success.
  Status listTable(const std::string& table, const LineHandler& onLine);
  // "-N"; when the chain exists (exit status 1), "-F".
  Status createOrFlushChain(const std::string& table, const std::string& chain);
  Status insert(const std::string& table, const std::string& chain, int position,
                const RuleWords& rule);
  Result<bool> exists(const std::string& table, const std::string& chain, const RuleWords& rule);
  // Appends the rule unless it is already there.
  Status appendUnique(const std::string& table, const std::string& chain, const RuleWords& rule);
  // "-D": deletes the rule, which must be there.
  Status deleteRule(const std::string& table, const std::string& chain, const RuleWords& rule);
  // "-t TABLE -S CHAIN": the chain's listing line by line, as listTable.
  Status listChain(const std::string& table, const std::string& chain, const LineHandler& onLine);
  // Applies rules in iptables-restore's format with one run of the
  // iptables-restore beside the tool, "--noflush": nothing else changes.
  Status restore(const std::string& rules);

 private:
  IptablesTool(std::string path, ToolVersion version) : path_(std::move(path)), version_(version) {}

  struct ToolRun {
    RunSpec spec;
    RunOutcome outcome;
    int status() const { return outcome.exitStatus; }
    Error failure() const { return runFailure(spec, outcome); }
  };
  // One tool run: timeouts and start failures are errors; any exit status
  // is an outcome.
  Result<ToolRun> run(std::vector<std::string> args, const LineHandler& onLine = {},
                      const std::string& program = {}, int stdinFd = -1);
  // One tool run that must end with exit status 0.
  Status runChecked(std::vector<std::string> args);
  Result<bool> existsByListing(const std::string& table, const std::string& chain,
                               const RuleWords& rule);

  std::string path_;
  ToolVersion version_;
};

// How "iptables -S" prints a rule given as words (for tools without "-C").
std::string printedRule(const std::string& chain, const RuleWords& rule);
