// What the system tests stand on: a private network namespace, the real
// service binary, a small HTTP client, and real or fake iptables tools.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/system/loopback.h"

// Enters a new network and mount namespace (loopback up, a private /run for
// the xtables lock), so nothing here touches the machine's own firewall.
// Called first thing in main, unconditionally.
void enterPrivateNamespace();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, int mode = 0644);
std::vector<std::string> lines(const std::string& text);
// True when the line starts like a log entry: "YYYY/MM/DD hh:mm:ss ".
bool isLogEntry(const std::string& line);

// "nft" or "legacy", from ZARUVUDU_BACKEND (default nft).
std::string backendName();
// The real tool of that back end, e.g. /usr/sbin/iptables-nft.
std::string realToolPath();
// Runs the real tool; returns its standard output, failing the test on a
// non-zero exit status.
std::string iptables(const std::vector<std::string>& args);
// Empties the filter table (user chains removed) in this namespace.
void resetFirewall();

// A directory holding the "iptables" the service will find on its path.
class ToolDir {
 public:
  // Links to the real tool of the back end and its iptables-restore.
  static void linkRealTool(ToolDir& dir);
  // A shell script: it records each call's arguments (one line each) in
  // calls(), then runs body with "$*" holding the arguments.
  void writeFake(const std::string& body);
  std::vector<std::string> calls() const;
  void clearCalls();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The usual fake host: filter has INPUT, FORWARD and the hooked managed
// chain; "-C" finds nothing; everything else succeeds.
extern const char* const kHealthyFakeHost;

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection closed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const;
};

// An answer as the client read it off the wire (an HTTP/1.1 status line,
// the head, the body; a chunked body decoded); status 0 when it is none.
HttpAnswer parseHttpAnswer(const std::string& raw);
HttpAnswer httpGet(int port, const std::string& target, const std::string& method = "GET");
// A request with a body (Content-Length), the answer as httpGet gives it.
HttpAnswer httpSend(int port, const std::string& method, const std::string& target, const std::string& body);
// Sends the bytes as they are and reads until the peer closes or the time
// is up; returns everything read.
std::string rawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// One service process.
class Service {
 public:
  // Starts the binary with the arguments; its search path is exactly
  // searchPath (the sanitizers' options and OPENSSL_CONF are passed on,
  // nothing else). Standard error goes to stderrText().
  Service(std::vector<std::string> args, std::string searchPath);
  // Starts `launcher` (e.g. setpriv) with the arguments instead; they name
  // the binary themselves.
  Service(std::vector<std::string> args, std::string searchPath, const std::string& launcher);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // True once the port accepts connections (within a few seconds).
  bool waitListening(int port);
  // The exit status once it has ended on its own (within limit), or -1000.
  int waitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  void stop();
  pid_t pid() const { return pid_; }
  std::string stderrText() const { return readFile(dir_.file("stderr")); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1000;
};

// A port no other test in this namespace has used.
int nextPort();

// A test CA (dir/name.key, dir/name.pem) and a certificate it signs for
// subject, made with openssl: for a server (for 127.0.0.1) or a client.
// "" when made, else what openssl said.
std::string makeTestCA(const TempDir& dir, const std::string& name);
std::string makeTestCertificate(const TempDir& dir, const std::string& name, const std::string& ca,
                                const std::string& subject, bool server);

// A running service on a fresh port with its log in a file, with
// "iptables" taken from tools.
struct RunningService {
  RunningService(const ToolDir& tools, std::vector<std::string> extraArgs = {});
  HttpAnswer get(const std::string& target, const std::string& method = "GET") const {
    return httpGet(port, target, method);
  }
  HttpAnswer post(const std::string& target, const std::string& body) const {
    return httpSend(port, "POST", target, body);
  }
  std::string log() const { return readFile(logDir.file("service.log")); }
  std::vector<std::string> logLines() const { return lines(log()); }

  int port;
  TempDir logDir;
  Service service;
};
