// zaruvuductl with tokens and TLS (a CA made here), its settings from the
// environment and the settings file, feeds kept fresh, and on a terminal.
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/client_harness.h"
#include "tests/system/harness.h"

namespace {

using namespace client_tests;
using Clock = std::chrono::steady_clock;

// The service's token list and the client's own token files both carry this value, so whether a
// request is accepted depends on which file a case hands to the client.
const char* const kToken = "0123456789abcdef0123456789abcdef";

// A CA, a server certificate for 127.0.0.1, a client certificate, and one
// from another CA.
class ClientAccess : public ::testing::Test {
 protected:
  // Runs once per suite, not once per test. ClientFeeds inherits it, so for that suite a new
  // directory and new certificates are made after the first suite's were deleted; nothing may keep
  // a path from at() across suites.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The authorities come first because the certificates below are signed with them. otherca
    // exists so that a well-formed certificate can still fail for its issuer alone.
    makeCA("ca");
    makeCA("otherca");
    makeCert("server", "ca", "/CN=127.0.0.1", true);
    makeCert("client", "ca", "/CN=ops", false);
    makeCert("stranger", "otherca", "/CN=stranger", false);
    // This one is for the service: a name, then the token. The name is what the service's log
    // shows beside a request.
    writeFile(at("tokens"), std::string("ops ") + kToken + "\n", 0600);
    // The client's file has a comment, a blank line and a name before the token, so a successful
    // add with it also proves that the client reads past all three.
    writeFile(at("token"), std::string("# the ops token\n\nops ") + kToken + "\n", 0600);
    // The token in it is the right one, so a refusal can come from the mode 0644 alone.
    writeFile(at("open-token"), std::string(kToken) + "\n", 0644);
    // Mode 0600 lets this file pass the client's own check, so the wrong token reaches the service
    // and is refused there (1), not by the client (2).
    writeFile(at("wrong-token"), "ffffffffffffffffffffffffffffffff\n", 0600);
    ::mkfifo(at("fifo-token").c_str(), 0600);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string at(const std::string& name) { return dir_->file(name); }
  // ASSERT_EQ returns from the function it stands in and so needs one that returns void, which is
  // why these helpers return nothing.
  static void makeCA(const std::string& name) { ASSERT_EQ(makeTestCA(*dir_, name), ""); }
  static void makeCert(const std::string& name, const std::string& ca, const std::string& subject, bool server) {
    ASSERT_EQ(makeTestCertificate(*dir_, name, ca, subject, server), "");
  }
  // gtest builds a new fixture for each test, so every test starts from a reset firewall. The real
  // tool is linked in because the tests compare what the service really put in place.
  ClientAccess() {
    resetFirewall();
    ToolDir::linkRealTool(tools);
  }
  ToolDir tools;
  static TempDir* dir_;
};
TempDir* ClientAccess::dir_ = nullptr;

TEST_F(ClientAccess, TokensFromOptionsEnvironmentAndSettingsFile) {
  RunningService service(tools, {"-token-file", at("tokens")});
  const std::string u = "http://127.0.0.1:" + std::to_string(service.port);
  writeFile(at("client.conf"), "# settings\nurl = " + u + "\ntoken-file " + at("token") + "\n", 0600);
  writeFile(at("open.conf"), "url = " + u + "\n", 0644);
  // Mode 0600 gets this file past the mode check, so that its second line is what is complained
  // about.
  writeFile(at("bad.conf"), "url = " + u + "\nport = 1\n", 0600);
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string words;  // in standard error
  };
  const Case cases[] = {
      {{"--url", u, "add", "192.0.2.1"}, {}, 1, "unauthorized"},
      {{"--url", u, "--token-file", at("wrong-token"), "add", "192.0.2.1"}, {}, 1, "unauthorized"},
      {{"--url", u, "--token-file", at("open-token"), "add", "192.0.2.1"}, {}, 2,
       "readable or writable by other users (mode 0644)"},
      {{"--url", u, "--token-file", at("missing"), "add", "192.0.2.1"}, {}, 2, "No such file"},
      // A FIFO put in the file's place blocks nothing.
      {{"--url", u, "--token-file", at("fifo-token"), "add", "192.0.2.1"}, {}, 2, "not a regular file"},
      {{"--url", u, "--config", at("fifo-token"), "add", "192.0.2.1"}, {}, 2, "not a regular file"},
      {{"--url", u, "--token-file", at("token"), "add", "192.0.2.1"}, {}, 0, ""},
      {{"add", "192.0.2.2"}, {"ZARUVUDU_URL=" + u, "ZARUVUDU_TOKEN_FILE=" + at("token")}, 0, ""},
      {{"add", "192.0.2.3"}, {"ZARUVUDU_CONFIG=" + at("client.conf")}, 0, ""},
      {{"--config", at("client.conf"), "add", "192.0.2.4"}, {}, 0, ""},
      // An option wins over the environment, which wins over the file.
      {{"--token-file", at("wrong-token"), "add", "192.0.2.5"}, {"ZARUVUDU_CONFIG=" + at("client.conf")}, 1,
       "unauthorized"},
      {{"add", "192.0.2.5"}, {"ZARUVUDU_CONFIG=" + at("client.conf"), "ZARUVUDU_URL=http://127.0.0.1:1"}, 3,
       "Connection refused"},
      {{"add", "192.0.2.5"}, {"ZARUVUDU_CONFIG=" + at("open.conf")}, 2, "readable or writable by other users"},
      {{"add", "192.0.2.5"}, {"ZARUVUDU_CONFIG=" + at("bad.conf")}, 2, "line 2: unknown name port"},
      {{"add", "192.0.2.5"}, {"ZARUVUDU_CONFIG=" + at("missing.conf")}, 2, "No such file"},
  };
  for (const Case& c : cases) {
    auto got = ctl(c.args, c.env);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << ::testing::PrintToString(c.env) << ": "
                                    << got.err;
    EXPECT_NE(got.err.find(c.words), std::string::npos) << ::testing::PrintToString(c.args) << ": " << got.err;
  }
  // A load refused as a whole stops at once (1), nothing sent twice.
  auto refused = ctl({"--url", u, "load", "-"}, {}, "192.0.2.9\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
  auto ok = ctl({"--url", u, "--token-file", at("token"), "list", "--json"});
  EXPECT_EQ(ok.out, "{\"blocked\":[{\"address\":\"192.0.2.1\"},{\"address\":\"192.0.2.2\"},"
                    "{\"address\":\"192.0.2.3\"},{\"address\":\"192.0.2.4\"}]}\n")
      << ok.err;
  // This address was added with both URL and token taken from the settings file, so the name in
  // the log shows that the file's token was sent.
  EXPECT_NE(service.log().find("token ops: GET /addip/192.0.2.3"), std::string::npos) << service.log();
}

// A plain URL given over the settings file's https:// one leaves out the
// file's CA and client certificate, which belong to that URL; its token
// file still counts. Given in the same place as the URL, they are an error.
TEST_F(ClientAccess, APlainUrlOverTheFileLeavesTheFilesTlsOut) {
  RunningService service(tools, {"-token-file", at("tokens")});
  const std::string u = "http://127.0.0.1:" + std::to_string(service.port);
  // Nothing is expected to listen on port 1, so a run that used this file's URL cannot end with 0.
  // That makes success in the first two cases proof that the other URL won.
  writeFile(at("tls.conf"),
            "url = https://127.0.0.1:1\nca = " + at("ca.pem") + "\ncert = " + at("client.pem") + "\nkey = " +
                at("client.key") + "\ntoken-file = " + at("token") + "\n",
            0600);
  writeFile(at("plain-tls.conf"), "url = " + u + "\nca = " + at("ca.pem") + "\n", 0600);
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string words;
  };
  const Case cases[] = {
      {{"--config", at("tls.conf"), "--url", u, "add", "192.0.2.1"}, {}, 0, ""},
      {{"add", "192.0.2.2"}, {"ZARUVUDU_CONFIG=" + at("tls.conf"), "ZARUVUDU_URL=" + u}, 0, ""},
      // The file's https:// URL still takes the file's CA.
      {{"--config", at("tls.conf"), "list"}, {}, 3, "127.0.0.1 port 1"},
      {{"--config", at("tls.conf"), "--url", u, "--ca", at("ca.pem"), "list"}, {}, 2, "needs an https:// URL"},
      {{"add", "192.0.2.3"}, {"ZARUVUDU_CONFIG=" + at("tls.conf"), "ZARUVUDU_URL=" + u, "ZARUVUDU_CA=" + at("ca.pem")},
       2, "needs an https:// URL"},
      {{"--config", at("plain-tls.conf"), "list"}, {}, 2, "needs an https:// URL"},
  };
  for (const Case& c : cases) {
    auto got = ctl(c.args, c.env);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << ::testing::PrintToString(c.env) << ": "
                                    << got.err;
    EXPECT_NE(got.err.find(c.words), std::string::npos) << ::testing::PrintToString(c.args) << ": " << got.err;
  }
  // The URL came from the environment here and the token from the file, whose certificate settings
  // were dropped.
  EXPECT_NE(service.log().find("token ops: GET /addip/192.0.2.2"), std::string::npos) << service.log();
}

TEST_F(ClientAccess, TlsWithTheServiceCertificateAndClientCertificates) {
  // No token file is given: in this test a client is let in by its certificate.
  RunningService service(tools, {"-tls-cert", at("server.pem"), "-tls-key", at("server.key"), "-tls-client-ca",
                                 at("ca.pem")});
  const std::string u = "https://127.0.0.1:" + std::to_string(service.port);
  const std::string byName = "https://localhost:" + std::to_string(service.port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  };
  // Status 3 stands for a failed handshake, 2 for certificate files the client rejects before it
  // connects. The first case alone adds an address, and the counts at the end of the test include
  // it.
  const Case cases[] = {
      {{"--url", u, "--ca", at("ca.pem"), "--cert", at("client.pem"), "--key", at("client.key"), "add", "192.0.2.1"},
       0, ""},
      // The system's store does not know the test's CA.
      {{"--url", u, "--cert", at("client.pem"), "--key", at("client.key"), "add", "192.0.2.2"}, 3, "certificate"},
      {{"--url", u, "--ca", at("otherca.pem"), "--cert", at("client.pem"), "--key", at("client.key"), "list"}, 3,
       "certificate"},
      // The certificate is for 127.0.0.1, not for localhost.
      {{"--url", byName, "--ca", at("ca.pem"), "--cert", at("client.pem"), "--key", at("client.key"), "list"}, 3,
       "certificate"},
      // No client certificate, or one of another CA: the handshake fails.
      {{"--url", u, "--ca", at("ca.pem"), "list"}, 3, "certificate"},
      {{"--url", u, "--ca", at("ca.pem"), "--cert", at("stranger.pem"), "--key", at("stranger.key"), "list"}, 3, ""},
      {{"--url", u, "--ca", at("ca.pem"), "--cert", at("client.pem"), "list"}, 2, "needs its key"},
      {{"--url", u, "--ca", at("ca.pem"), "--cert", at("client.pem"), "--key", at("stranger.key"), "list"}, 2,
       "key file"},
      {{"--url", u, "--ca", at("missing.pem"), "list"}, 2, "CA file"},
  };
  for (const Case& c : cases) {
    auto got = ctl(c.args);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << ": " << got.err;
    EXPECT_NE(got.err.find(c.words), std::string::npos) << ::testing::PrintToString(c.args) << ": " << got.err;
  }
  // Over TLS, settings from the environment, a feed in several pieces.
  std::string feed;
  for (int i = 0; i < 2000; ++i) feed += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  // At 300 lines a piece, 2000 lines make six full pieces and one of 200; the summary must give
  // the total over all seven.
  auto load = ctl({"load", "-", "--piece-lines", "300"},
                  {"ZARUVUDU_URL=" + u, "ZARUVUDU_CA=" + at("ca.pem"), "ZARUVUDU_CERT=" + at("client.pem"),
                   "ZARUVUDU_KEY=" + at("client.key")},
                  feed);
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find("added 2000 entries from 2000 lines"), std::string::npos) << load.out;
  auto list = ctl({"--url", u, "--ca", at("ca.pem"), "--cert", at("client.pem"), "--key", at("client.key"), "list"});
  EXPECT_EQ(lines(list.out).size(), 2002u) << list.err;
  // iptables prints the chain's own -N line first, then 2001 rules.
  EXPECT_EQ(lines(iptables({"-S", "ZOVAZODUROV"})).size(), 2002u);
}

// A feed kept fresh: the definition names the source and the period; a
// run within the period does nothing.
class ClientFeeds : public ClientAccess {};

TEST_F(ClientFeeds, LocalAndHttpsSourcesWithTheirPeriod) {
  ::system("/usr/sbin/nft delete table inet zaruvudu 2>/dev/null");
  // The feeds need ranges and timeouts, hence this back end. Its table is deleted before the start
  // so that entries of an earlier run are not found in it.
  RunningService service(tools, {"-backend", "nftables"});
  const std::string u = "http://127.0.0.1:" + std::to_string(service.port);
  TempDir dir;
  ::mkdir(dir.file("state").c_str(), 0700);
  ::mkdir(dir.file("www").c_str(), 0755);
  // Three lines hold two entries: the first is a comment, and the text after each range and the
  // carriage returns must be ignored.
  writeFile(dir.file("www/drop.txt"), "; Spamhaus-like\r\n192.0.2.0/24 ; SBL1\r\n198.51.100.0/24 ; SBL2\r\n");
  writeFile(dir.file("local"), "source = " + dir.file("www/drop.txt") + "\nperiod = 1d\n", 0644);
  auto first = ctl({"--url", u, "feed", "--state-dir", dir.file("state"), dir.file("local")});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("added 2 entries from 3 lines"), std::string::npos) << first.out;
  auto listing = ctl({"--url", u, "list", "--expiring", "--json"});
  // One day is 86400 s and twice that is 172800. Matching the leading 172 alone leaves 800 s for
  // the countdown before the listing is read.
  EXPECT_NE(listing.out.find("{\"address\":\"192.0.2.0/24\",\"expires\":172"), std::string::npos)
      << "twice the period: " << listing.out;
  auto again = ctl({"--url", u, "feed", "--state-dir", dir.file("state"), dir.file("local")});
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
  // The same two ranges are still in the set, yet a forced run loads them again and counts them as
  // added.
  auto forced = ctl({"--url", u, "feed", "--force", "--state-dir", dir.file("state"), dir.file("local")});
  EXPECT_NE(forced.out.find("added 2 entries"), std::string::npos) << forced.out;

  // Over HTTPS from a server with the test's certificate.
  const int port = nextPort();
  std::vector<std::string> args{"s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", at("server.pem"), "-key", at("server.key")};
  ::chdir(dir.file("www").c_str());
  // With -WWW, openssl serves files relative to its working directory, so it has to be started
  // between the two chdir calls.
  Service server(args, "/usr/bin", "/usr/bin/openssl");
  ::chdir("/");
  ASSERT_TRUE(server.waitListening(port)) << server.stderrText();
  // A definition has its own record in the state directory, so the period begun by the local one
  // does not hold this one back. With no timeout the entries do not get the usual twice the
  // period.
  writeFile(dir.file("https"), "source = https://127.0.0.1:" + std::to_string(port) +
                                   "/drop.txt\nperiod = 6h\ntimeout = none\nca = " + at("ca.pem") + "\n");
  // Both sources hold the same ranges, so without this flush the listing below could not tell
  // fetched entries from those already loaded.
  EXPECT_EQ(ctl({"--url", u, "flush", "--yes"}).status, 0);
  auto fetched = ctl({"--url", u, "feed", "--state-dir", dir.file("state"), dir.file("https")});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.out.find("added 2 entries from 3 lines"), std::string::npos) << fetched.out << fetched.err;
  auto both = ctl({"--url", u, "list", "--json"}).out;
  EXPECT_NE(both.find("{\"address\":\"192.0.2.0/24\"}"), std::string::npos) << both;
  EXPECT_NE(both.find("{\"address\":\"198.51.100.0/24\"}"), std::string::npos) << both;
  // A source that cannot be fetched loads nothing, and the period is not
  // begun.
  writeFile(dir.file("gone"), "source = https://127.0.0.1:" + std::to_string(nextPort()) +
                                  "/drop.txt\nperiod = 6h\nca = " + at("ca.pem") + "\n");
  auto gone = ctl({"--url", u, "feed", "--state-dir", dir.file("state"), dir.file("gone")});
  EXPECT_EQ(gone.status, 3) << gone.err;
  EXPECT_NE(gone.err.find("Connection refused"), std::string::npos) << gone.err;
  // The record bears the definition's name. Were it written after a failed fetch, the next run
  // within six hours would find nothing to do.
  EXPECT_NE(::access(dir.file("state/gone").c_str(), F_OK), 0);
  // Definitions that are not ones.
  struct Bad {
    std::string text, words;
  };
  // Each text is wrong in one respect, and /x need not exist, since the definition is refused
  // before its source is opened.
  const Bad bad[] = {{"period = 1d\n", "no source"},
                     {"source = /x\n", "no period"},
                     {"source = http://example.org/x\nperiod = 1d\n", "https://"},
                     {"source = /x\nperiod = often\n", "not a duration"}};
  for (const Bad& b : bad) {
    writeFile(dir.file("bad"), b.text);
    auto got = ctl({"--url", u, "feed", "--state-dir", dir.file("state"), dir.file("bad")});
    EXPECT_EQ(got.status, 2) << b.text;
    EXPECT_NE(got.err.find(b.words), std::string::npos) << b.text << ": " << got.err;
  }
  // Unlike those above, this text has both a source and a valid period. What sets it apart is the
  // mode 0666, where the first definition was accepted with 0644.
  writeFile(dir.file("writable"), "source = /x\nperiod = 1d\n", 0666);
  EXPECT_EQ(ctl({"--url", u, "feed", dir.file("writable")}).status, 2);
}

}  // namespace
