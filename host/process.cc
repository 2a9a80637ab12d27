/*
 * Starts a tool with posix_spawn, reads its two output pipes side by side until they close, the
 * time runs out or the line callback stops it, then reaps it. In runProcess standard output goes
 * through keep() into the outcome or, when a callback is set, into a pending buffer that
 * deliverLines() cuts into lines; standard error goes through keep() either way. The pipe ends
 * live in Fd objects, so an early return closes what was opened so far.
 */
#include "host/process.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/call_timing.h"

extern char** environ;

namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // release() empties the source before reset() closes the old descriptor, so even assigning an Fd
  // to itself keeps it open.
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

// With both ends close-on-exec, a program started meanwhile by another thread does not inherit
// them and hold the pipe open.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// An interrupted wait is begun again; -1 stands both for an end by a signal and for a failed
// waitpid.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Hands complete lines of `pending` to the callback; false when it asked to
// stop. A line longer than kKeptOutputBytes is handed over cut there.
bool deliverLines(std::string& pending, bool& skipping, size_t keptBytes,
                  const std::function<bool(std::string_view)>& onLine) {
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
    // This line end closes an overlong line whose beginning was already handed over, so its tail
    // is dropped.
    if (skipping) {
      skipping = false;
      continue;
    }
    if (!onLine(std::string_view(pending).substr(start, nl - start))) return false;
  }
  // Only the unfinished line stays: "ab\ncd\nef" delivers "ab" and "cd" and leaves "ef" for the
  // next read.
  pending.erase(0, start);
  if (pending.size() > keptBytes) {
    if (!skipping && !onLine(std::string_view(pending).substr(0, keptBytes))) return false;
    skipping = true;  // the rest of this line
    pending.clear();
  }
  return true;
}

// Appends what fits under keptBytes.
void keep(std::string& sink, const char* bytes, size_t n, size_t keptBytes) {
  // With keptBytes 65536 and 60000 bytes held, a read of 10000 adds 5536.
  if (sink.size() < keptBytes) sink.append(bytes, std::min(n, keptBytes - sink.size()));
}

}  // namespace

std::string commandLine(const RunSpec& spec) {
  std::string text = spec.path;
  for (const std::string& arg : spec.args) text += ' ' + arg;
  return text;
}

Result<RunOutcome> runProcess(const RunSpec& spec) {
  CallTimer timed("tool_run");
  auto outPipe = makePipe();
  if (!outPipe) return outPipe.error();
  auto errPipe = makePipe();
  if (!errPipe) return errPipe.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, spec.stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies dup2 makes lack close-on-exec and so outlive the exec. They must come before the
  // close-from action, which would otherwise take the originals first.
  posix_spawn_file_actions_adddup2(&actions, outPipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe->write.get(), 2);
  // Whatever the rest of the process opened (sockets, the log file), with or
  // without close-on-exec, stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The service ignores SIGPIPE; the tool must get the default behaviour back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A signal mask survives exec, so without this the signals blocked by SignalWatch::start would
  // stay blocked in the tool.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, spec.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"fork/exec " + spec.path + ": " + std::strerror(rc)};

  // If this process kept a write end, the read ends would never report end of file and the loop
  // below would run to the deadline.
  outPipe->write.reset();
  errPipe->write.reset();

  RunOutcome outcome;
  std::string pending;  // partial stdout line when streaming
  bool skipping = false;  // in the dropped rest of an overlong line
  Fd* fds[2] = {&outPipe->read, &errPipe->read};
  std::string* sinks[2] = {spec.onOutputLine ? &pending : &outcome.out, &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;

  while (outPipe->read.get() >= 0 || errPipe->read.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      break;
    }
    pollfd polls[2];
    // A stream that has ended has descriptor -1, which poll skips, leaving revents 0.
    for (int i = 0; i < 2; ++i) polls[i] = pollfd{fds[i]->get(), POLLIN, 0};
    int ready = ::poll(polls, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i]->reset();
        continue;
      }
      (i == 0 ? outcome.outBytes : outcome.errBytes) += static_cast<size_t>(n);
      if (sinks[i] == &pending)
        pending.append(buf, static_cast<size_t>(n));
      else
        keep(*sinks[i], buf, static_cast<size_t>(n), spec.keptBytes);
    }
    if (spec.onOutputLine && !deliverLines(pending, skipping, spec.keptBytes, spec.onOutputLine)) {
      outcome.stoppedEarly = true;
      break;
    }
  }
  // A last line without a line end is handed over here, unless it is the tail of an overlong one.
  if (spec.onOutputLine && !outcome.stoppedEarly && !outcome.timedOut && !pending.empty() &&
      !skipping)
    outcome.stoppedEarly = !spec.onOutputLine(pending);

  // The child is not reaped yet, so its pid cannot have passed to another process even if it has
  // already exited.
  if (outcome.stoppedEarly || outcome.timedOut) ::kill(pid, SIGKILL);
  outcome.exitStatus = waitFor(pid);
  return outcome;
}
