// Running zaruvuductl in the system tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "host/process.h"
#include "tests/system/harness.h"

#ifndef ZARUVUDUCTL_BINARY
#error "ZARUVUDUCTL_BINARY must name the client binary"
#endif

namespace client_tests {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command (argv[0] a path); its outputs, kept whole.
inline Ran run(const std::vector<std::string>& argv, const std::string& input = "",
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  RunSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.keptBytes = std::string::npos;
  spec.timeout = timeout;
  TempDir dir;
  int in = -1;
  if (!input.empty()) {
    writeFile(dir.file("stdin"), input);
    in = ::open(dir.file("stdin").c_str(), O_RDONLY | O_CLOEXEC);
    spec.stdinFd = in;
  }
  auto r = runProcess(spec);
  if (in >= 0) ::close(in);
  if (!r) return Ran{-1, "", r.error().text};
  return Ran{r->exitStatus, r->out, r->err};
}

// zaruvuductl with the arguments, in an environment of its own: no
// ZARUVUDU_* variable but those of env ("NAME=value"), and no settings file
// unless ZARUVUDU_CONFIG names one.
inline Ran ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& input = "", std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const char* name : {"ZARUVUDU_URL", "ZARUVUDU_TOKEN_FILE", "ZARUVUDU_CA", "ZARUVUDU_CERT", "ZARUVUDU_KEY",
                           "ZARUVUDU_REQUEST_TIMEOUT"}) {
    argv.push_back("-u");
    argv.push_back(name);
  }
  argv.push_back("ZARUVUDU_CONFIG=");
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(ZARUVUDUCTL_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, input, timeout);
}

#ifndef PACKAGING_DIR
#error "PACKAGING_DIR must name the packaging folder"
#endif

// fail2ban's configuration in dir/conf: the packaged action (zaruvuductl
// with settings naming the URL), a filter of "login failed from ADDRESS"
// lines in dir/auth.log, a jail banning after 3 for the bantime (seconds).
// Its log is dir/fail2ban.log.
inline std::string writeFail2banConfig(const TempDir& dir, const std::string& url, int bantime) {
  const std::string conf = dir.file("conf");
  for (const char* sub : {"", "/action.d", "/filter.d"}) run({"/usr/bin/mkdir", "-p", conf + sub});
  writeFile(conf + "/action.d/zaruvudu.conf", readFile(std::string(PACKAGING_DIR) + "/fail2ban/zaruvudu.conf"));
  writeFile(conf + "/fail2ban.conf", "[Definition]\nloglevel = INFO\nlogtarget = " + dir.file("fail2ban.log") +
                                         "\nsocket = " + dir.file("fail2ban.sock") + "\npidfile = " +
                                         dir.file("fail2ban.pid") + "\ndbfile = :memory:\n");
  writeFile(conf + "/filter.d/test.conf", "[Definition]\nfailregex = ^login failed from <HOST>$\ndatepattern = {NONE}\n");
  writeFile(dir.file("client.conf"), "url = " + url + "\n", 0600);
  writeFile(conf + "/jail.conf", "[DEFAULT]\nbackend = polling\n[test]\nenabled = true\nfilter = test\nlogpath = " +
                                     dir.file("auth.log") + "\nmaxretry = 3\nfindtime = 600\nbantime = " +
                                     std::to_string(bantime) + "\naction = zaruvudu[zaruvuductl=\"" +
                                     ZARUVUDUCTL_BINARY + "\", zaruvuductl_options=\"--config " +
                                     dir.file("client.conf") + "\"]\n");
  writeFile(dir.file("auth.log"), "");
  return conf;
}

}  // namespace client_tests
