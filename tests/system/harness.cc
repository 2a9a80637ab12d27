/*
 * Gives the system tests their ground: main moves the process into its own network and mount
 * namespace before any test runs, and each service is then forked as a child that finds its
 * iptables through a directory the test controls. Requests go over loopback as raw bytes, are read
 * until the peer closes, and are parsed into an answer. Files in temporary directories link the
 * processes: the fake tool appends its calls there and the service's output lands there, to be
 * read back as text. A child is reaped once, either by waiting for it or by stopping it, and its
 * id is then forgotten.
 */
#include "tests/system/harness.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/process.h"

#ifndef ZARUVUDU_BINARY
#error "ZARUVUDU_BINARY must name the service binary"
#endif

namespace {

// Prints errno, so call it straight after the system call that failed. It ends the whole test run,
// not just one test.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "system tests: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

RunSpec spec(std::string path, std::vector<std::string> args) {
  RunSpec s;
  s.path = std::move(path);
  s.args = std::move(args);
  s.keptBytes = std::string::npos;  // listings of many rules are read whole
  return s;
}

void sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Not reported: a service may refuse and close early, and the caller still wants to read what
    // it answered.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

void enterPrivateNamespace() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  // A new mount namespace inherits shared propagation, so without this the /run mounted next could
  // show up on the host as well.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) die("mounting a private /run");
  // The first executable found decides; if it fails, the others are not tried.
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(ip, X_OK) != 0) continue;
    // Loopback starts down in a new network namespace, and the tests reach the service through it.
    auto up = runProcess(spec(ip, {"link", "set", "lo", "up"}));
    if (up && up->exitStatus == 0) return;
    std::fprintf(stderr, "system tests: ip link set lo up failed\n");
    std::exit(1);
  }
  std::fprintf(stderr, "system tests: no ip command\n");
  std::exit(1);
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array. It creates the
  // directory with mode 0700; the chmod below lets other users in.
  char pattern[] = "/tmp/zaruvudu-test-XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports failure instead of throwing out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text, int mode) {
  // The temporary stream is flushed and closed at the end of this statement. The chmod after it
  // sets the exact mode, whatever the umask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A final newline adds no empty entry: "a\nb\n" gives two lines and "" gives none, while empty
// lines in the middle are kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool isLogEntry(const std::string& line) {
  // A 'd' stands for any digit and other characters for themselves; ranges are not checked, so
  // month 99 passes. The stamp is 20 characters long, which is why tests read an entry's text from
  // offset 20.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

std::string backendName() {
  const char* name = std::getenv("ZARUVUDU_BACKEND");
  // Set but empty counts as unset.
  return name && *name ? name : "nft";
}

std::string realToolPath() { return "/usr/sbin/iptables-" + backendName(); }

std::string iptables(const std::vector<std::string>& args) {
  auto run = runProcess(spec(realToolPath(), args));
  EXPECT_TRUE(run) << (run ? "" : run.error().text);
  // EXPECT_TRUE does not leave the function, so this guards the uses of run below.
  if (!run) return "";
  EXPECT_EQ(run->exitStatus, 0) << commandLine(spec(realToolPath(), args)) << ": " << run->err;
  return run->out;
}

void resetFirewall() {
  // Flushing comes first because a chain that still holds rules, or that a rule still jumps to,
  // cannot be deleted. Chain policies stay as they are.
  iptables({"-w", "-t", "filter", "-F"});
  iptables({"-w", "-t", "filter", "-X"});
}

// The first two patterns match the whole argument line, so the same options in another order fall
// through to the last case: success with no output.
const char* const kHealthyFakeHost = R"sh(case "$*" in
  --version) echo "iptables v1.8.9 (fake)";;
  "-t filter -S --wait") printf -- '-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N ZOVAZODUROV\n-A INPUT -j ZOVAZODUROV\n-A FORWARD -j ZOVAZODUROV\n';;
  *" -C "*) exit 1;;
  *) exit 0;;
esac
)sh";

void ToolDir::linkRealTool(ToolDir& dir) {
  // symlink fails if the name exists, so the directory must not hold an "iptables" yet.
  if (::symlink(realToolPath().c_str(), dir.dir_.file("iptables").c_str()) != 0) die("symlink");
  const std::string restore = "/usr/sbin/iptables-" + backendName() + "-restore";
  if (::symlink(restore.c_str(), dir.dir_.file("iptables-restore").c_str()) != 0) die("symlink");
}

// The script sets its own PATH because the one RunningService passes holds only this directory,
// which has no dirname. The call is recorded before body runs, so it counts even if body exits at
// once.
void ToolDir::writeFake(const std::string& body) {
  // Written to a new file and renamed, so a running service never sees half
  // a script (and the tool's identity changes with each version of it).
  std::string script = "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                       "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n" + body;
  writeFile(dir_.file("iptables.new"), script, 0755);
  std::filesystem::rename(dir_.file("iptables.new"), dir_.file("iptables"));
}

std::vector<std::string> ToolDir::calls() const { return lines(readFile(dir_.file("calls"))); }

// Removing a file that is not there is no error, so this may come before the first call.
void ToolDir::clearCalls() { std::filesystem::remove(dir_.file("calls")); }

std::string HttpAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The time left is worked out anew on each pass, so a peer sending a byte at a time cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // On a close or an error, what came before is still returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}


HttpAnswer httpGet(int port, const std::string& target, const std::string& method) {
  // Connection: close matters: rawExchange reads until the peer closes, and a kept-alive
  // connection would use up the whole limit.
  return parseHttpAnswer(rawExchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::milliseconds(60000)));
}

HttpAnswer httpSend(int port, const std::string& method, const std::string& target, const std::string& body) {
  return parseHttpAnswer(rawExchange(port,
                                 method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                 std::chrono::milliseconds(120000)));
}

namespace {
// A chunked body decoded; other bodies as they are.
std::string dechunked(const std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, five bytes are taken from 3, and
  // at moves to 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. Trailers are ignored.
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    // stoul stops at the first character that is not hex, so a chunk extension after ';' is
    // skipped.
    size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpAnswer parseHttpAnswer(const std::string& raw) {
  HttpAnswer answer;
  size_t end = raw.find("\r\n\r\n");
  // Anything but HTTP/1.1 with a complete head keeps status 0, an HTTP/1.0 answer included.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return answer;
  // Nine is the length of "HTTP/1.1 "; atoi stops at the space after the code.
  answer.status = std::atoi(raw.c_str() + 9);
  std::stringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = line.find_first_not_of(' ', colon + 1);
    // A repeated header keeps its last value.
    answer.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  answer.body = raw.substr(end + 4);
  if (answer.header("transfer-encoding") == "chunked") answer.body = dechunked(answer.body);
  return answer;
}

Service::Service(std::vector<std::string> args, std::string searchPath)
    : Service(std::move(args), std::move(searchPath), ZARUVUDU_BINARY) {}

Service::Service(std::vector<std::string> args, std::string searchPath, const std::string& launcher) {
  std::vector<std::string> argv{launcher};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must not change from here on; the same holds
  // for env and envp below.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string pathEnv = "PATH=" + searchPath;
  // TZ is passed on too, as UTC when the tests have none.
  std::string tz = std::string("TZ=") + (std::getenv("TZ") ? std::getenv("TZ") : "UTC");
  std::vector<std::string> env{pathEnv, tz};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "OPENSSL_CONF"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // fork rather than posix_spawn, for PR_SET_PDEATHSIG: a test process that
  // crashes takes its service with it. Only async-signal-safe calls follow.
  std::string out = dir_.file("stdout"), err = dir_.file("stderr");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) die("fork");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // shows that.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 127 then
    // reaches the test through waitExit.
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close_range(3, ~0U, 0);
    ::execve(launcher.c_str(), cargv.data(), envp.data());
    ::_exit(127);
  }
}

// The body runs before dir_ is destroyed, so stop can still read the stderr file.
Service::~Service() { stop(); }

bool Service::waitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // This is both the pause between tries and the check that ends the wait early when the service
    // has died. 500 tries of at least 10 ms make about five seconds.
    if (waitExit(std::chrono::milliseconds(10)) != -1000) return false;
  }
  return false;
}

int Service::waitExit(std::chrono::milliseconds limit) {
  // -1000 means no exit status was collected. It also stays that way after stop, which kills
  // without recording one.
  if (status_ != -1000 || pid_ < 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int raw = 0;
    pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit code is returned as it is, a signal as its negative: SIGKILL gives -9.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      // Once reaped, the id may be reused by the kernel, so stop must not signal it.
      pid_ = -1;
      return status_;
    }
    // Checked after waitpid, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// May be called again: the kill is skipped once the child is reaped, but the stderr scan runs each
// time.
void Service::stop() {
  if (pid_ >= 0) {
    ::kill(pid_, SIGKILL);
    int raw;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
  }
  // In a sanitizer build, whatever the service reported is a failure.
  std::string err = stderrText();
  for (const char* report : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer", "runtime error:"})
    if (err.find(report) != std::string::npos) ADD_FAILURE() << "the service reported:\n" << err;
}

int nextPort() {
  // A fixed start is fine because each run has its own network namespace.
  static std::atomic<int> port{20000};
  return port++;
}

RunningService::RunningService(const ToolDir& tools, std::vector<std::string> extraArgs)
    : port(nextPort()),
      service(
          [&] {
            // port and logDir are declared before service in the struct and so are already set
            // here; keep that order.
            std::vector<std::string> args{"-port", std::to_string(port), "-log",
                                          logDir.file("service.log")};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            return args;
          }(),
          tools.path()) {
  // A constructor cannot use ASSERT, so the test goes on after this failure.
  EXPECT_TRUE(service.waitListening(port)) << service.stderrText();
}

int main(int argc, char** argv) {
  // Before any thread exists, since unshare moves only the calling thread and those it starts
  // later.
  enterPrivateNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

std::string openssl(std::vector<std::string> args) {
  auto r = runProcess(spec("/usr/bin/openssl", std::move(args)));
  if (r && r->exitStatus == 0) return "";
  return r ? r->out + r->err : r.error().text;
}

}  // namespace

std::string makeTestCA(const TempDir& dir, const std::string& name) {
  // -nodes leaves the key without a passphrase, so nothing prompts for one here or when signing.
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days", "2", "-subj", "/CN=" + name});
}

std::string makeTestCertificate(const TempDir& dir, const std::string& name, const std::string& ca,
                                const std::string& subject, bool server) {
  // The CA's files must already be in the same directory, made by makeTestCA under the name ca.
  auto at = [&](const std::string& suffix) { return dir.file(name + suffix); };
  if (auto made = openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                           at(".key"), "-out", at(".csr"), "-subj", subject});
      !made.empty())
    return made;
  writeFile(at(".ext"), server ? "subjectAltName=IP:127.0.0.1\n" : "extendedKeyUsage=clientAuth\n");
  return openssl({"x509", "-req", "-in", at(".csr"), "-CA", dir.file(ca + ".pem"), "-CAkey", dir.file(ca + ".key"),
                  "-CAcreateserial", "-out", at(".pem"), "-days", "2", "-extfile", at(".ext")});
}
