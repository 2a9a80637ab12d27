/*
 * Drives the iptables command as a child process, one run for each operation, and turns exit
 * statuses and error output into results. A handle starts from a search of PATH and a version
 * lookup cached per file for the whole process, and that version then decides how runs lock and
 * whether rules can be checked directly. The operations build argument lists and pass through one
 * shared runner, which adds "--wait" or holds the lock file, and which treats a non-zero exit as
 * an outcome for the caller to judge. Checks by listing depend on rule words being rendered just
 * as the tool prints them.
 */
#include "host/iptables_tool.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kToolName = "iptables";

// Key of the version cache. stat follows symbolic links, so this identifies the file behind a
// link: pointing the link at another binary gives a new key although the path stays the same.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtimeNs;
  bool operator<(const FileIdentity& o) const {
    return std::tie(dev, ino, size, mtimeNs) < std::tie(o.dev, o.ino, o.size, o.mtimeNs);
  }
};

struct FoundTool {
  std::string path;
  FileIdentity identity;
};

// Like a shell's search, but relative entries of the search path are
// skipped: a root daemon must not run a tool from its working directory.
Result<FoundTool> findTool() {
  const char* env = std::getenv("PATH");
  std::string_view search = env ? env : "";
  // An unset or empty PATH still goes round once, with an empty entry that is skipped, and then
  // ends in the not-found error. The last entry has no colon after it, so the end is tested after
  // the entry has been tried.
  while (true) {
    size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + kToolName;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
        // Seconds and nanoseconds are folded into one number, so two writes within the same second
        // can still give different keys.
        long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                          st.st_mtim.tv_nsec;
        return FoundTool{candidate, FileIdentity{st.st_dev, st.st_ino, st.st_size, mtime}};
      }
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return Error{std::string("exec: \"") + kToolName + "\": executable file not found in $PATH"};
}

// Guards gVersions, which all handles in the process share.
std::mutex gVersionsLock;
std::map<FileIdentity, ToolVersion> gVersions;

// The xtables locks this process holds now.
std::atomic<int> gOwnXtablesLocks{0};

// Holds the xtables lock file for one run of a tool without --wait.
class XtablesLock {
 public:
  static Result<XtablesLock> acquire() {
    int fd = ::open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Error{std::string("open ") + kLockFile + ": " + std::strerror(errno)};
    XtablesLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + kLockWaitLimit;
    // Tried without blocking, because a blocking flock has no time limit of its own. Contention
    // and an interrupting signal both lead to another try after 20 ms, about 500 tries in the 10
    // seconds allowed; other errors end the wait at once.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return Error{std::string("lock ") + kLockFile + ": " + std::strerror(errno)};
      if (std::chrono::steady_clock::now() >= deadline)
        return Error{std::string("waiting for ") + kLockFile + ": " + std::string(kXtablesLockBusy) +
                         " after " + std::to_string(kLockWaitLimit.count()) + "s",
                     kXtablesLockBusy};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++gOwnXtablesLocks;
    return lock;
  }
  // The moved-from object is left with -1, so its destructor does nothing and the descriptor is
  // closed once, by the last owner.
  XtablesLock(XtablesLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~XtablesLock() {
    if (fd_ < 0) return;
    ::close(fd_);  // closing releases the lock
    --gOwnXtablesLocks;
  }

 private:
  explicit XtablesLock(int fd) : fd_(fd) {}
  int fd_;
};

// "-t TABLE OP CHAIN [EXTRA...] RULE...": the arguments of a run about one rule.
std::vector<std::string> ruleArgs(const std::string& table, const char* op, const std::string& chain,
                                  const RuleWords& rule, std::vector<std::string> extra = {}) {
  // The extra words must stand between the chain and the rule, where "-I" expects its position:
  // table "nat", chain "X", extra "1" gives "-t nat -I X 1 RULE...".
  std::vector<std::string> args{"-t", table, op, chain};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), rule.begin(), rule.end());
  return args;
}

std::string join(const RuleWords& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

}  // namespace

// Compares as a tuple, so the first differing part decides: 1.6.2 is at least 1.4.20 because 6 >
// 4, and the patch numbers are not looked at.
bool ToolVersion::atLeast(int ma, int mi, int pa) const {
  return std::tie(major, minor, patch) >= std::tie(ma, mi, pa);
}

std::optional<ToolVersion> parseToolVersion(std::string_view text) {
  // Reads a decimal number at text[i..]; saturates instead of overflowing.
  auto number = [&](size_t& i, int& out) {
    size_t start = i;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Capped at 1000000000 after each digit, so the next multiplication fits a long long and the
      // result fits an int.
      value = std::min<long long>(value * 10 + (text[i] - '0'), 1000000000);
      ++i;
    }
    out = static_cast<int>(value);
    return i > start;
  };
  // A "v" that does not start a full version is passed over and the search goes on behind it. In
  // "iptables v1.8.7 (nf_tables)" the first "v" yields 1, 8 and 7, and what follows the patch
  // number is ignored.
  for (size_t v = text.find('v'); v != std::string_view::npos; v = text.find('v', v + 1)) {
    ToolVersion version;
    size_t i = v + 1;
    if (!number(i, version.major) || i >= text.size() || text[i] != '.') continue;
    ++i;
    if (!number(i, version.minor) || i >= text.size() || text[i] != '.') continue;
    ++i;
    if (!number(i, version.patch)) continue;
    return version;
  }
  return std::nullopt;
}

Error runFailure(const RunSpec& spec, const RunOutcome& outcome) {
  Error error{"running [" + commandLine(spec) + "]: exit status " +
              std::to_string(outcome.exitStatus) + ": " + outcome.err};
  if (outcome.errCut())
    error.text += "\n...(error output cut at " + std::to_string(outcome.err.size()) + " of " +
                  std::to_string(outcome.errBytes) + " bytes)\n";
  // What the tool says when it will not wait for the lock (exit status 4).
  if (outcome.exitStatus == 4 && outcome.err.find("holding the xtables lock") != std::string::npos)
    error.cause = kXtablesLockBusy;
  return error;
}

bool xtablesLockHeld(const char* path) {
  // A flock belongs to the open file, not to the process, so the fresh open below would collide
  // with a lock taken here and report it as another's.
  if (gOwnXtablesLocks.load() > 0) return false;
  // Opened without O_CREAT: a probe leaves no file behind, and a missing file counts as not held.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Shared: the tools take it exclusively, and two probes share it.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases it, had we got it
  return held;
}

std::string printedRule(const std::string& chain, const RuleWords& rule) {
  RuleWords printed;
  for (size_t i = 0; i < rule.size(); ++i) {
    // A trailing "-s" or "-d" with no value is copied like an ordinary word, which keeps the
    // look-ahead within bounds.
    bool address = (rule[i] == "-s" || rule[i] == "-d") && i + 1 < rule.size();
    if (address) {
      const std::string& value = rule[i + 1];
      ++i;
      if (value == "0/0" || value == "0.0.0.0/0") continue;  // "any" is not printed
      printed.push_back(rule[i - 1]);
      printed.push_back(value.find('/') == std::string::npos ? value + "/32" : value);
      continue;
    }
    printed.push_back(rule[i]);
  }
  // The tool names REJECT's default answer when it lists the rule.
  bool reject = printed.size() >= 2 && printed[printed.size() - 2] == "-j" && printed.back() == "REJECT";
  // Added only when REJECT is the last word; a rule that names its own answer is left as it is.
  if (reject) {
    printed.push_back("--reject-with");
    printed.push_back("icmp-port-unreachable");
  }
  return "-A " + chain + (printed.empty() ? "" : " " + join(printed));
}

Result<IptablesTool> IptablesTool::create() {
  auto tool = findTool();
  if (!tool) return tool.error();
  {
    // The lock is let go before the tool is run, so a slow version query does not hold up other
    // threads. Two threads may then both ask for the same file, and the later one stores its
    // answer over the first.
    std::lock_guard<std::mutex> hold(gVersionsLock);
    if (auto it = gVersions.find(tool->identity); it != gVersions.end())
      return IptablesTool(tool->path, it->second);
  }

  // Started directly and not through run(), which needs the version to choose its way of locking.
  // Failures are not remembered, so the next create() asks again.
  RunSpec spec{tool->path, {"--version"}, kToolRunTimeout, {}};
  auto outcome = runProcess(spec);
  if (!outcome) return prefixed("could not get iptables version: ", outcome.error());
  if (outcome->timedOut || outcome->exitStatus != 0)
    return prefixed("could not get iptables version: ", runFailure(spec, *outcome));

  const std::string& out = outcome->out;
  auto version = parseToolVersion(out);
  if (!version)
    return Error{"failed to extract iptables version from [" + out +
                 "]: no iptables version found in string: " + out};
  std::lock_guard<std::mutex> hold(gVersionsLock);
  gVersions[tool->identity] = *version;
  return IptablesTool(tool->path, *version);
}

Result<IptablesTool::ToolRun> IptablesTool::run(std::vector<std::string> args, const LineHandler& onLine,
                                              const std::string& program, int stdinFd) {
  // iptables-restore learnt --wait later than iptables.
  bool hasWait = program.empty() ? version_.atLeast(1, 4, 20) : version_.atLeast(1, 6, 2);
  if (hasWait) args.push_back("--wait");
  RunSpec spec{program.empty() ? path_ : program, std::move(args), kToolRunTimeout, onLine};
  spec.stdinFd = stdinFd;

  // Lives until this function returns, so that the lock file stays held while the tool runs.
  std::optional<XtablesLock> lock;
  if (!hasWait) {
    auto acquired = XtablesLock::acquire();
    if (!acquired) return acquired.error();
    lock.emplace(std::move(*acquired));
  }
  auto outcome = runProcess(spec);
  if (!outcome) return outcome.error();
  if (outcome->timedOut) {
    Error error{"running [" + commandLine(spec) + "]: timed out after " +
                std::to_string(spec.timeout.count() / 1000) + "s; killed"};
    // A tool that waits for the lock waits until it is killed.
    if (xtablesLockHeld()) {
      error.text += ": " + std::string(kXtablesLockBusy);
      error.cause = kXtablesLockBusy;
    }
    return error;
  }
  return ToolRun{std::move(spec), std::move(*outcome)};
}

Status IptablesTool::runChecked(std::vector<std::string> args) {
  auto outcome = run(std::move(args));
  if (!outcome) return outcome.error();
  if (outcome->status() != 0) return outcome->failure();
  return {};
}

Status IptablesTool::listTable(const std::string& table, const LineHandler& onLine) {
  auto outcome = run({"-t", table, "-S"}, onLine);
  if (!outcome) return outcome.error();
  // The early stop is tested first: once the handler has ended the listing, the exit status no
  // longer tells whether it worked.
  if (outcome->outcome.stoppedEarly || outcome->status() == 0) return {};
  return outcome->failure();
}

Status IptablesTool::createOrFlushChain(const std::string& table, const std::string& chain) {
  auto created = run({"-t", table, "-N", chain});
  if (!created) return created.error();
  if (created->status() == 0) return {};
  // Only status 1 is taken to mean that the chain exists. Had "-N" failed with 1 for another
  // reason, the flush would report its own error.
  if (created->status() != 1) return created->failure();
  return runChecked({"-t", table, "-F", chain});
}

Status IptablesTool::insert(const std::string& table, const std::string& chain, int position,
                           const RuleWords& rule) {
  return runChecked(ruleArgs(table, "-I", chain, rule, {std::to_string(position)}));
}

Result<bool> IptablesTool::exists(const std::string& table, const std::string& chain,
                                 const RuleWords& rule) {
  // The two ways differ on failure: "-C" reads exit status 1 as absent, while the listing treats a
  // non-zero status as an error unless the rule was found.
  if (!version_.atLeast(1, 4, 11)) return existsByListing(table, chain, rule);
  auto outcome = run(ruleArgs(table, "-C", chain, rule));
  if (!outcome) return outcome.error();
  if (outcome->status() == 0) return true;
  if (outcome->status() == 1) return false;
  return outcome->failure();
}

// Tools before 1.4.11 have no "-C": look for the rule in the chain's listing.
Result<bool> IptablesTool::existsByListing(const std::string& table, const std::string& chain,
                                          const RuleWords& rule) {
  const std::string wanted = printedRule(chain, rule);
  bool found = false;
  auto outcome = run({"-t", table, "-S", chain}, [&](std::string_view line) {
    // Assigned anew for each line, so returning false at the match is also what keeps a later line
    // from clearing it.
    found = line == wanted;
    return !found;
  });
  if (!outcome) return outcome.error();
  if (found) return true;
  if (outcome->status() != 0) return outcome->failure();
  return false;
}

Status IptablesTool::appendUnique(const std::string& table, const std::string& chain,
                                 const RuleWords& rule) {
  auto present = exists(table, chain, rule);
  if (!present) return present.error();
  // A rule that is already there keeps its place in the chain; it is not moved to the end.
  if (*present) return {};
  return runChecked(ruleArgs(table, "-A", chain, rule));
}

Status IptablesTool::deleteRule(const std::string& table, const std::string& chain, const RuleWords& rule) {
  // "-D" with a rule removes one match for each run, so duplicates need a call each.
  return runChecked(ruleArgs(table, "-D", chain, rule));
}

Status IptablesTool::listChain(const std::string& table, const std::string& chain, const LineHandler& onLine) {
  auto outcome = run({"-t", table, "-S", chain}, onLine);
  if (!outcome) return outcome.error();
  if (outcome->outcome.stoppedEarly || outcome->status() == 0) return {};
  return outcome->failure();
}

Status IptablesTool::restore(const std::string& rules) {
  // The rules go into an anonymous in-memory file, not a pipe, so they can be written in full
  // before the tool starts, with no reader to wait for. The offset must return to the start
  // afterwards, since the child reads from where the descriptor stands.
  int fd = ::memfd_create("iptables-restore", MFD_CLOEXEC);
  if (fd < 0) return Error{std::string("memfd_create: ") + std::strerror(errno)};
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what is done; empty rules skip
  // it and give the tool empty input.
  while (done < rules.size()) {
    ssize_t n = ::write(fd, rules.data() + done, rules.size() - done);
    if (n <= 0) {
      ::close(fd);
      return Error{std::string("writing the rules: ") + std::strerror(errno)};
    }
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // Keeps the slash: "/usr/sbin/iptables" gives "/usr/sbin/iptables-restore". The search accepts
  // only absolute entries, so the path has one.
  const std::string program = path_.substr(0, path_.rfind('/') + 1) + "iptables-restore";
  auto outcome = run({"--noflush"}, {}, program, fd);
  ::close(fd);
  if (!outcome) return outcome.error();
  if (outcome->status() != 0) return outcome->failure();
  return {};
}
