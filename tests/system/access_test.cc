// Who may call the service: bearer tokens, HTTPS with and without client
// certificates, the listen address, and the guard that keeps a request
// from locking the host out.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "host/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// The status stays -1 when the program could not be run, which keeps that apart from an exit
// status of 0.
struct Ran {
  std::string out;
  int status = -1;
};

// Runs argv[0] with the remaining strings as its arguments, so argv must not be empty. Output and
// error text are joined in that order, so a test that compares out exactly also fails on an
// unexpected error message. The default limit is longer than the 15 seconds most curl calls here
// allow themselves, so curl can report its own timeout first.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  RunSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.timeout = limit;
  auto r = runProcess(spec);
  if (!r) return {r.error().text, -1};
  return {r->out + r->err, r->exitStatus};
}

// authorization is pasted into the head as it stands: either empty or a whole header line with its
// closing CRLF.
HttpAnswer getWith(int port, const std::string& target, const std::string& authorization) {
  return parseHttpAnswer(rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
                                               "Connection: close\r\n\r\n"));
}

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa". The log checks use this to show that a message was written exactly once.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Both tokens are longer than the 16 characters the service asks for. One has a name in the token
// file and the other has none, which changes how the log speaks of them.
const std::string kOpsToken = "3f9c1a0b7d2e4f6a8b0c1d2e3f4a5b6c";
const std::string kCiToken = "ci-0123456789abcdef0123456789";

// Gives each test a fake tool and a token file that holds a comment, a named token, an empty line
// and a bare token.
class Tokens : public ::testing::Test {
 protected:
  Tokens() {
    tools.writeFake(kHealthyFakeHost);
    writeFile(file, "# who may call\nops " + kOpsToken + "\n\n" + kCiToken + "\n", 0600);
    ::chmod(file.c_str(), 0600);
  }
  // Firewall work the service asked of the tool, past its version query.
  size_t toolRuns() {
    size_t n = 0;
    for (const auto& call : tools.calls())
      if (call != "--version") ++n;
    return n;
  }
  ToolDir tools;
  TempDir dir;
  // Built from dir, so it has to be declared after it.
  const std::string file = dir.file("tokens");
};

// Tries bad credentials against several routes first and checks that no firewall work followed,
// then uses both good tokens. The order matters, as the good requests do run the tool.
TEST_F(Tokens, OnlyAKnownBearerTokenGetsIn) {
  RunningService service(tools, {"-token-file", file});
  struct Case {
    const char* what;
    std::string header;
    int status;
    const char* challenge;  // WWW-Authenticate, "" when answered
    const char* logged;     // the log's words for it
  };
  // Without credentials the challenge only names the realm; with unusable ones it adds
  // invalid_token. The wrong token is the right one with an "x" added, so a comparison that
  // stopped at the known token's length would let it in.
  const Case cases[] = {
      {"no header", "", 401, "Bearer realm=\"zaruvudu\"", "refused request from 127.0.0.1: no token: GET"},
      {"another scheme", "Authorization: Basic b3BzOnNlY3JldA==\r\n", 401,
       "Bearer realm=\"zaruvudu\", error=\"invalid_token\"", "refused request from 127.0.0.1: not a bearer token:"},
      {"wrong token", "Authorization: Bearer " + kOpsToken + "x\r\n", 401,
       "Bearer realm=\"zaruvudu\", error=\"invalid_token\"", "refused request from 127.0.0.1: unknown token:"},
      {"empty bearer", "Authorization: Bearer \r\n", 401, "Bearer realm=\"zaruvudu\", error=\"invalid_token\"",
       "refused request from 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    // An unknown route has to answer 401 as well, not 404, so that a caller without a token cannot
    // find out which routes exist.
    for (const char* target : {"/addip/198.51.100.7", "/nosuchroute", "/flushchain"}) {
      auto answer = getWith(service.port, target, c.header);
      EXPECT_EQ(answer.status, c.status) << c.what << " " << target;
      EXPECT_EQ(answer.header("www-authenticate"), c.challenge) << c.what;
      EXPECT_EQ(answer.body, "{\"error\":\"unauthorized\"}\n\n") << c.what;
    }
    EXPECT_NE(service.log().find(c.logged), std::string::npos) << c.what << "\n" << service.log();
  }
  EXPECT_EQ(toolRuns(), 0u) << "a refused request does no firewall work";

  // The right tokens, named and unnamed; the scheme's case does not matter.
  EXPECT_EQ(getWith(service.port, "/addip/198.51.100.7", "Authorization: Bearer " + kOpsToken + "\r\n").status, 200);
  EXPECT_EQ(getWith(service.port, "/removeip/198.51.100.7", "Authorization: bearer " + kCiToken + "\r\n").status, 200);
  auto log = service.logLines();
  // Gives the index of the first log line that holds the text, or log.size() when there is none,
  // so a comparison with the size tests for presence.
  auto line = [&](const std::string& part) {
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].find(part) != std::string::npos) return i;
    return log.size();
  };
  // The token's name stands in the log in place of the token itself.
  size_t asked = line(" request from 127.0.0.1 token ops: GET /addip/198.51.100.7");
  ASSERT_LT(asked, log.size()) << service.log();
  EXPECT_NE(log[asked + 1].find(" processing addIPAddress 198.51.100.7"), std::string::npos) << "the line comes first";
  EXPECT_LT(line(" request from 127.0.0.1 token line 4: GET /removeip/198.51.100.7"), log.size()) << service.log();
  const std::string all = service.log();
  EXPECT_EQ(all.find(kOpsToken), std::string::npos) << "a token is never logged";
  EXPECT_EQ(all.find(kCiToken), std::string::npos);
}

TEST_F(Tokens, ALargeBodyNeedsATokenBeforeItIsRead) {
  RunningService service(tools, {"-token-file", file});
  // The body is 204800 bytes of '#', one long comment line to the bulk parser. It is large enough
  // to pass the usual body limit, yet adds no address when it is accepted.
  const std::string body(200 * 1024, '#');
  auto raw = [&](const std::string& authorization) {
    return parseHttpAnswer(rawExchange(service.port, "POST /addip HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
                                                         "Content-Length: " + std::to_string(body.size()) +
                                                         "\r\nConnection: close\r\n\r\n" + body));
  };
  // Without a token that is let in, the body is not read: the caller
  // learns why at once, as a small body would.
  const size_t logBefore = service.log().size();
  // The two kinds of refusal: no credentials at all, and a token that is not known.
  for (const std::string& authorization : {std::string(), "Authorization: Bearer " + kOpsToken + "x\r\n"}) {
    auto refused = raw(authorization);
    EXPECT_EQ(refused.status, 401) << authorization << refused.body;
    EXPECT_EQ(refused.body, "{\"error\":\"unauthorized\"}\n\n");
    // rfind from position 0 tests for a prefix, which fits both challenges, with and without the
    // error part.
    EXPECT_EQ(refused.header("www-authenticate").rfind("Bearer realm=\"zaruvudu\"", 0), 0u) << refused.header("www-authenticate");
  }
  EXPECT_EQ(countOf(service.log().substr(logBefore), "refused request from 127.0.0.1: "), 2u) << service.log();
  EXPECT_EQ(raw("Authorization: Bearer " + kOpsToken + "\r\n").status, 200);
  // This request has no token either and still gets 413, so on such a route the size limit speaks
  // before the token check.
  auto other = parseHttpAnswer(rawExchange(service.port, "POST /nosuchroute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  EXPECT_EQ(other.status, 413) << "other routes keep the usual 16 KiB limit";
}

// A chunked body's trailers cannot bring credentials: what counts is the
// head's Authorization, the only one whose checks the request passed.
TEST_F(Tokens, ATokenInATrailerIsNoToken) {
  RunningService service(tools, {"-token-file", file});
  // Builds a chunked request by hand. The chunk size "d" is hexadecimal for 13, the length of the
  // comment line with its newline; the chunk of size 0 ends the body, and the trailers come
  // between it and the last empty line. Changing the comment's length means changing the size too.
  auto chunked = [&](const std::string& authorization, const std::string& trailers) {
    return parseHttpAnswer(rawExchange(service.port, "POST /addip HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
                                                         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                                         "d\r\n# comment 13\n\r\n0\r\n" +
                                                         trailers + "\r\n"));
  };
  const std::string ops = "Authorization: Bearer " + kOpsToken + "\r\n";
  // A good token in the trailer helps neither a head without credentials nor a head with a wrong
  // token.
  EXPECT_EQ(chunked("", ops).status, 401);
  EXPECT_EQ(chunked("Authorization: Bearer " + kOpsToken + "x\r\n", ops).status, 401);
  // The other way round, a bad trailer must not spoil a request whose head was accepted.
  auto counted = chunked(ops, "Authorization: Bearer nonsense-nonsense\r\n");
  EXPECT_EQ(counted.status, 200) << "the head's token counts: " << counted.body;
}

// Swaps the token file under a running service, then makes the new file unusable by its mode
// alone. The first half shows that tokens are both added and taken out, the second that a bad mode
// does not drop those in use.
TEST_F(Tokens, TheFileIsReadAgainWhenItChanges) {
  RunningService service(tools, {"-token-file", file});
  const std::string fresh = "fresh-token-000000000000000000";
  // The new file is completed under another name and renamed into place, so the service cannot see
  // it half written.
  writeFile(file + ".new", "deploy " + fresh + "\n", 0600);
  ::chmod((file + ".new").c_str(), 0600);
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  // The service looks at the file again only after about a second, so the new token is tried until
  // it works or five seconds have gone.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline &&
         (status = getWith(service.port, "/blocked", "Authorization: Bearer " + fresh + "\r\n").status) != 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status, 200) << service.log();
  // Asked only once the new token works, since until then the old file may still be in force.
  EXPECT_EQ(getWith(service.port, "/blocked", "Authorization: Bearer " + kOpsToken + "\r\n").status, 401)
      << "a token taken out of the file no longer works";

  // A file opened up to others is not used: the tokens read before stay.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Slightly more than the second between two looks at the file, so the next request is sure to
  // meet the new mode.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(getWith(service.port, "/blocked", "Authorization: Bearer " + fresh + "\r\n").status, 200);
  EXPECT_EQ(countOf(service.log(), "readable or writable by other users (mode 0644); chmod 600 it; the tokens read "
                                   "before stay in use"),
            1u)
      << service.log();
}

// Starts the service on one unusable file after another and expects it to end with status 2 and
// name the file and the reason on stderr.
TEST_F(Tokens, AFileOthersCouldReadOrChangeIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::string text;
    int mode;
    const char* says;
  };
  // The group counts as other users here: 0620 and 0640 are refused as 0644 is. The last three
  // files have a good mode and fail by their content, for which the message gives the line when
  // there is one to blame.
  const Case cases[] = {
      {"readable by others", "ops " + kOpsToken + "\n", 0644, "readable or writable by other users (mode 0644)"},
      {"writable by the group", "ops " + kOpsToken + "\n", 0620, "readable or writable by other users (mode 0620)"},
      {"readable by the group", "ops " + kOpsToken + "\n", 0640, "readable or writable by other users (mode 0640)"},
      {"no tokens", "# none yet\n", 0600, "no token in it"},
      {"a short token", "ops secret\n", 0600, "line 1: token shorter than 16 characters"},
      {"three words", "ops " + kOpsToken + " more\n", 0600, "line 1: more than a name and a token"},
  };
  for (const Case& c : cases) {
    writeFile(file, c.text, c.mode);
    ::chmod(file.c_str(), static_cast<mode_t>(c.mode));
    // A plain Service is used because this process is expected to end; waitExit returns its exit
    // status.
    Service service({"-port", std::to_string(nextPort()), "-log", dir.file("log"), "-token-file", file}, tools.path());
    EXPECT_EQ(service.waitExit(), 2) << c.what;
    EXPECT_NE(service.stderrText().find("token file " + file + ": " + c.says), std::string::npos)
        << c.what << ": " << service.stderrText();
  }
  // A missing file is an error at start too, not an empty list of tokens.
  Service missing({"-port", std::to_string(nextPort()), "-token-file", dir.file("nothing")}, tools.path());
  EXPECT_EQ(missing.waitExit(), 2);
  EXPECT_NE(missing.stderrText().find("No such file or directory"), std::string::npos);
  // A FIFO is not opened (that would wait for a writer).
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // If the FIFO were opened for reading, the start would hang here and not reach an exit status.
  Service fifo({"-port", std::to_string(nextPort()), "-token-file", dir.file("fifo")}, tools.path());
  EXPECT_EQ(fifo.waitExit(), 2);
  EXPECT_NE(fifo.stderrText().find("token file " + dir.file("fifo") + ": not a regular file"), std::string::npos)
      << fifo.stderrText();
}

// A changed file that cannot be used adds nothing and keeps of the tokens
// read before those it still names (none when it cannot be read at all),
// and the log says why once, whichever request looks at the file first.
TEST_F(Tokens, AChangedFileThatCannotBeUsedKeepsOnlyWhatItStillNamesAndSaysWhyOnce) {
  // One service runs through all the rounds, so each round also shows that it recovers from the
  // fault before.
  RunningService service(tools, {"-token-file", file});
  struct Case {
    const char* what;
    bool fifo;  // else chmod 0640
    bool bulkFirst;  // the first request after the change is a bulk POST
    const char* says;
  };
  // Two faults, each met first by a plain GET and by a bulk POST. A changed mode leaves the token
  // readable in the file, while a FIFO offers nothing to compare with, so the two end in different
  // statuses.
  const Case cases[] = {
      {"readable by the group", false, false,
       "readable or writable by other users (mode 0640); chmod 600 it; the tokens read before stay in use"},
      {"readable by the group, first seen by a bulk request", false, true,
       "readable or writable by other users (mode 0640); chmod 600 it; the tokens read before stay in use"},
      {"a FIFO", true, false, "not a regular file; no token is accepted until it is mended"},
      {"a FIFO, first seen by a bulk request", true, true, "not a regular file; no token is accepted until it is mended"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A good file with a token of its own, in use.
    const std::string token = "round-" + std::to_string(++round) + "-0123456789abcdef";
    // The token differs in each round, so a 200 with it proves that this round's file was read and
    // not one left from an earlier round.
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    ::unlink((file + ".new").c_str());
    // Any leftover under the temporary name is removed first, so this creates a new regular file.
    writeFile(file + ".new", "deploy " + token + "\n", 0600);
    ::chmod((file + ".new").c_str(), 0600);
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && getWith(service.port, "/blocked", bearer).status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without this, a 401 further down could come from a file that had not been taken yet.
    ASSERT_EQ(getWith(service.port, "/blocked", bearer).status, 200) << c.what << "\n" << service.log();

    // Marks the end of the log once the good file is in use, so that only lines of this round's
    // fault are counted. Two rounds expect the same text, and a count over the whole log would
    // find both.
    const size_t logBefore = service.log().size();
    if (c.fifo) {
      // The FIFO is made aside and renamed, so the path goes straight from the good file to the
      // FIFO, without a moment in which it is missing and another message would be due.
      ASSERT_EQ(::mkfifo((file + ".new").c_str(), 0600), 0);
      ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The bulk body is a single comment of 7 bytes, which matches its Content-Length and names no
    // address, so the answer depends on the token alone.
    auto first = c.bulkFirst
                     ? parseHttpAnswer(rawExchange(service.port, "POST /addip HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                                                                     "Content-Length: 7\r\nConnection: close\r\n\r\n# none\n"))
                     : getWith(service.port, "/blocked", bearer);
    const int kept = c.fifo ? 401 : 200;  // a FIFO is never opened: it names no token
    EXPECT_EQ(first.status, kept) << c.what;
    // Looked at again a second later: the same file is not spoken of twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(getWith(service.port, "/blocked", bearer).status, kept) << c.what;
    // The text is compared from the file's name to the end of the line, so a message with anything
    // after the reason does not count.
    const std::string line = "token file " + file + ": " + c.says + "\n";
    EXPECT_EQ(countOf(service.log().substr(logBefore), line), 1u) << c.what << "\n" << service.log();
    ::unlink(file.c_str());
  }
}

// A token taken out of the file stops working even when the file is not
// one the service takes as a whole: a flaw on another line, a file opened
// up to others, emptied or taken away.
TEST_F(Tokens, ATokenTakenOutIsRevokedWhateverElseIsWrongWithTheFile) {
  const std::string ops = "Authorization: Bearer " + kOpsToken + "\r\n";
  const std::string ci = "Authorization: Bearer " + kCiToken + "\r\n";
  // What the file becomes and what is then expected of the ops token. The ci token is missing in
  // each case, so its status is the same throughout.
  struct Case {
    const char* what;
    std::string text;
    bool gone;  // no file at all
    int mode;
    int opsStatus;
    const char* says;
  };
  // In the first two cases the file still names ops, so ops keeps working although the file as a
  // whole is not accepted. In the last two it names nobody, and ops is refused with ci. "tooshort"
  // has 8 characters, half of the least allowed.
  const Case cases[] = {
      {"ci taken out, a short token put in", "ops " + kOpsToken + "\nnew tooshort\n", false, 0600, 200,
       "line 2: token shorter than 16 characters; of the tokens read before, only those still in it stay in use"},
      {"ci taken out, the file opened up to others", "ops " + kOpsToken + "\n", false, 0644, 200,
       "readable or writable by other users (mode 0644); chmod 600 it; of the tokens read before, only those still "
       "in it stay in use"},
      {"emptied", "", false, 0600, 401, "no token in it; no token is accepted until it is mended"},
      {"taken away", "", true, 0600, 401, "No such file or directory; no token is accepted until it is mended"},
  };
  for (const Case& c : cases) {
    // Both tokens are in the file before this round's service starts, so both are known when the
    // change comes.
    writeFile(file, "# who may call\nops " + kOpsToken + "\n\n" + kCiToken + "\n", 0600);
    ::chmod(file.c_str(), 0600);
    RunningService service(tools, {"-token-file", file});
    // Shows that ci worked before, as its refusal later would otherwise prove nothing.
    ASSERT_EQ(getWith(service.port, "/blocked", ci).status, 200) << c.what;
    if (c.gone) {
      ASSERT_EQ(::unlink(file.c_str()), 0);
    } else {
      // The flawed file is given its mode before the rename, so the service cannot meet the new
      // text with another mode and log a different reason.
      writeFile(file + ".new", c.text, c.mode);
      ::chmod((file + ".new").c_str(), static_cast<mode_t>(c.mode));
      ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(getWith(service.port, "/blocked", ci).status, 401) << c.what;
    EXPECT_EQ(getWith(service.port, "/blocked", ops).status, c.opsStatus) << c.what;
    // Two requests have met the flawed file by now, and the reason is still logged only once.
    EXPECT_EQ(countOf(service.log(), "token file " + file + ": "), 1u) << c.what << "\n" << service.log();
    EXPECT_NE(service.log().find(c.says), std::string::npos) << c.what << "\n" << service.log();
    // Mended: every token in it works again.
    writeFile(file + ".new", "ops " + kOpsToken + "\n" + kCiToken + "\n", 0600);
    ::chmod((file + ".new").c_str(), 0600);
    // The wait below asks with ci, since it is the token that stays refused until the mended file
    // has been read.
    ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && getWith(service.port, "/blocked", ci).status != 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(getWith(service.port, "/blocked", ci).status, 200) << c.what;
  }
}

// A CA, a server certificate for 127.0.0.1, client certificates: made
// here with openssl.
class Tls : public ::testing::Test {
 protected:
  // Runs once for the whole suite, and the files are shared by its tests. A test that replaces a
  // certificate or key has to work on copies from serverFilesIn, or the tests after it would meet
  // the change.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makeCA("ca");
    makeCA("otherca");
    // The last argument tells a server's certificate from a client's. The subject is the address
    // that the tests connect to.
    makeCert("server", "ca", "/CN=127.0.0.1", true);
    makeCert("client", "ca", "/O=Example/CN=ops", false);
    // Signed by a CA the service is not told about, so its certificate is well formed but must be
    // refused.
    makeCert("stranger", "otherca", "/CN=stranger", false);
    // Subjects longer than a short cut, differing only at their end; and
    // ones that try to read as more fields of the log line.
    for (const char* last : {"1", "2"})
      makeCert(std::string("long") + last, "ca", "/O=" + std::string(50, 'o') + last + "/OU=" + std::string(50, 'u') + "/CN=ops",
               false);
    // The backslash keeps openssl from taking the slash as the start of another field, so the
    // subject itself reads "GET /flushchain".
    makeCert("forger", "ca", "/CN=x token admin: GET \\/flushchain", false);
    makeCert("quoter", "ca", "/CN=x\" token admin", false);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string at(const std::string& name) { return dir_->file(name); }
  // Copies of the server's certificate and key in a folder of the test's
  // own, to replace or renew.
  static std::pair<std::string, std::string> serverFilesIn(const TempDir& own) {
    const std::string cert = own.file("server.pem"), key = own.file("server.key");
    writeFile(cert, readFile(at("server.pem")));
    // The copied key gets mode 0600 because the service refuses keys open to other users.
    writeFile(key, readFile(at("server.key")), 0600);
    return {cert, key};
  }
  static void makeCA(const std::string& name) { ASSERT_EQ(makeTestCA(*dir_, name), ""); }
  static void makeCert(const std::string& name, const std::string& ca, const std::string& subject, bool server) {
    ASSERT_EQ(makeTestCertificate(*dir_, name, ca, subject, server), "");
  }
  // curl's answer over HTTPS ("" and the exit status when it failed).
  static Ran curl(int port, const std::string& path, std::vector<std::string> extra = {}) {
    // With -i the headers are part of the output, which lets parseHttpAnswer read it. The extra
    // options come after these, so a second --max-time among them replaces the 15 seconds.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-i", "--max-time", "15", "--cacert", at("ca.pem")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
    return run(argv);
  }
  // Naming a client CA is what makes the service ask for client certificates; without it any
  // client may connect.
  std::vector<std::string> serverArgs(bool clientCertificates) {
    std::vector<std::string> args{"-tls-cert", at("server.pem"), "-tls-key", at("server.key")};
    if (clientCertificates) args.insert(args.end(), {"-tls-client-ca", at("ca.pem")});
    return args;
  }
  ToolDir tools;
  static TempDir* dir_;
};
TempDir* Tls::dir_ = nullptr;

// Checks the server's side of TLS without client certificates: who can verify it, which versions
// it takes, and that the HTTP rules still hold inside the connection.
TEST_F(Tls, ServesHttpsOnlyToClientsThatTrustItsCA) {
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools, serverArgs(false));
  auto ok = curl(service.port, "/blocked");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(parseHttpAnswer(ok.out).status, 200) << ok.out;

  // Two requests on one kept connection.
  auto twice = run({"/usr/bin/curl", "-sS", "--cacert", at("ca.pem"), "https://127.0.0.1:" +
                    std::to_string(service.port) + "/addip/198.51.100.7", "https://127.0.0.1:" +
                    std::to_string(service.port) + "/removeip/198.51.100.7"});
  // Both bodies arrive in the order asked. A success ends in one newline, unlike the errors, which
  // end in two.
  EXPECT_EQ(twice.out, "{\"success\":\"added\"}\n{\"success\":\"removed\"}\n");

  auto wrongCA = run({"/usr/bin/curl", "-sS", "--max-time", "15", "--cacert", at("otherca.pem"),
                      "https://127.0.0.1:" + std::to_string(service.port) + "/blocked"});
  // Status 60 is curl's own for a peer certificate it cannot verify, which tells this failure from
  // a refused connection or a timeout.
  EXPECT_EQ(wrongCA.status, 60) << "the client cannot verify the server: " << wrongCA.out;
  // The two options set the lowest and the highest version, so curl can offer nothing but TLS 1.1.
  auto old = curl(service.port, "/blocked", {"--tlsv1.1", "--tls-max", "1.1"});
  EXPECT_NE(old.status, 0) << "TLS 1.1 is refused: " << old.out;
  // What comes back may be a TLS alert or nothing at all, so the raw bytes are searched and not
  // parsed as HTTP.
  auto plain = rawExchange(service.port, "GET /blocked HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(plain.find("200 OK"), std::string::npos) << "no plain HTTP on an HTTPS port";
  // The server's limits hold inside TLS.
  auto big = curl(service.port, "/blocked", {"-H", "X-Filler: " + std::string(9000, 'a')});
  EXPECT_EQ(parseHttpAnswer(big.out).status, 431) << big.out;
}

TEST_F(Tls, ClientCertificatesSignedByTheCAAreRequired) {
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools, serverArgs(true));
  auto signedByCA = curl(service.port, "/addip/198.51.100.7", {"--cert", at("client.pem"), "--key", at("client.key")});
  EXPECT_EQ(parseHttpAnswer(signedByCA.out).status, 200) << signedByCA.out;
  // The certificate was made as /O=Example/CN=ops; RFC 2253 form, which certificateSubject asks
  // for, lists the fields from the last to the first.
  EXPECT_NE(service.log().find(" request from 127.0.0.1 certificate \"CN=ops,O=Example\": GET /addip/198.51.100.7\n"),
            std::string::npos)
      << service.log();

  // Each refused client asks for an address of its own, so the log can show afterwards that
  // neither request was processed.
  auto none = curl(service.port, "/addip/198.51.100.8");
  EXPECT_NE(none.status, 0) << none.out;
  auto stranger = curl(service.port, "/addip/198.51.100.9", {"--cert", at("stranger.pem"), "--key", at("stranger.key")});
  EXPECT_NE(stranger.status, 0) << stranger.out;
  // TLS 1.3 sends the refusal after the client thinks it is done: give
  // the log a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = service.log();
  // The two reasons come from the two branches of certificateRefusal: a missing certificate is
  // recognised by the handshake's error, while an unknown issuer is OpenSSL's text for the verify
  // result.
  EXPECT_NE(log.find(" refused connection from 127.0.0.1: certificate: no client certificate\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" refused connection from 127.0.0.1: certificate: unable to get local issuer certificate\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("198.51.100.8"), std::string::npos);
  EXPECT_EQ(log.find("198.51.100.9"), std::string::npos);
}

// Checks that a client cannot use its subject to pass for someone else in the log, either by a
// part that is cut off or by characters that end the field early.
TEST_F(Tls, TheLogShowsTheWholeClientSubjectQuoted) {
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools, serverArgs(true));
  struct Case {
    const char* cert;
    std::string logged;  // after "certificate "
  };
  // These repeat the lengths used in SetUpTestSuite and have to change with them.
  const std::string o(50, 'o'), u(50, 'u');
  // The organisation is printed last, so the digit that tells long1 from long2 is the end of the
  // quoted text and would be the first thing lost to a cut. The forger's imitation of a request
  // stays inside the quotes, before the real one.
  const Case cases[] = {
      {"long1", "\"CN=ops,OU=" + u + ",O=" + o + "1\": GET /addip/198.51.100.7\n"},
      {"long2", "\"CN=ops,OU=" + u + ",O=" + o + "2\": GET /addip/198.51.100.7\n"},
      {"forger", "\"CN=x token admin: GET /flushchain\": GET /addip/198.51.100.7\n"},
      // OpenSSL writes the quote as \", the log both bytes escaped.
      {"quoter", "\"CN=x\\x5c\\x22 token admin\": GET /addip/198.51.100.7\n"},
  };
  for (const Case& c : cases) {
    auto answer = curl(service.port, "/addip/198.51.100.7",
                       {"--cert", at(std::string(c.cert) + ".pem"), "--key", at(std::string(c.cert) + ".key")});
    EXPECT_EQ(parseHttpAnswer(answer.out).status, 200) << c.cert << ": " << answer.out;
    // The logged text runs from the quoted subject to the end of the line, so each client's
    // request has to appear whole, and once.
    EXPECT_EQ(countOf(service.log(), " request from 127.0.0.1 certificate " + c.logged), 1u)
        << c.cert << "\n" << service.log();
  }
}

// OpenSSL's own configuration may allow what the service does not.
TEST_F(Tls, OldVersionsAreRefusedWhateverTheSystemConfigurationAllows) {
  tools.writeFake(kHealthyFakeHost);
  const std::string conf = at("lowered.cnf");
  // Lowers both the least protocol version and the security level, since OpenSSL can refuse old
  // versions for either reason.
  writeFile(conf,
            "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = lowered\n"
            "[lowered]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n");
  // Both processes inherit the variable, so it is set before the service starts and removed only
  // after the last curl call, or later tests would run with the lowered settings.
  ASSERT_EQ(::setenv("OPENSSL_CONF", conf.c_str(), 1), 0);  // the service's and curl's
  RunningService service(tools, serverArgs(false));
  for (const char* version : {"1.0", "1.1"}) {
    auto old = curl(service.port, "/blocked", {std::string("--tlsv") + version, "--tls-max", version});
    EXPECT_NE(old.status, 0) << "TLS " << version << " is refused: " << old.out;
    // A status of 0 means there was no HTTP answer to parse, so the refusal came before any
    // request was served.
    EXPECT_EQ(parseHttpAnswer(old.out).status, 0) << version;
  }
  // The same service and configuration with TLS 1.2: this has to work, or the failures above could
  // have another cause than the version.
  auto current = curl(service.port, "/blocked", {"--tlsv1.2"});
  ::unsetenv("OPENSSL_CONF");
  EXPECT_EQ(parseHttpAnswer(current.out).status, 200) << current.out;
}

// A running service keeps the certificate it has already loaded when the file turns into a FIFO,
// but a service that starts on that FIFO has nothing to fall back on and ends.
TEST_F(Tls, ACertificateReplacedByAFifoLeavesTheOneInUse) {
  tools.writeFake(kHealthyFakeHost);
  TempDir own;
  const auto [cert, key] = serverFilesIn(own);
  RunningService service(tools, {"-tls-cert", cert, "-tls-key", key});
  // Shows that the pair was good and in use before the certificate is replaced.
  EXPECT_EQ(parseHttpAnswer(curl(service.port, "/blocked").out).status, 200);
  ASSERT_EQ(::mkfifo(own.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::rename(own.file("fifo").c_str(), cert.c_str()), 0);
  // Each new connection after a second looks at the files again.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The shorter limit replaces the one in curl(), so a service stuck on opening the FIFO fails
    // the test within five seconds.
    auto answer = curl(service.port, "/blocked", {"--max-time", "5"});
    EXPECT_EQ(parseHttpAnswer(answer.out).status, 200) << answer.out;
  }
  // Two connections have looked at the same FIFO, and only the first look is logged.
  EXPECT_EQ(countOf(service.log(), " TLS files not reloaded: reading the certificate " + cert + ": not a regular file\n"),
            1u)
      << service.log();

  Service fifo({"-port", std::to_string(nextPort()), "-tls-cert", cert, "-tls-key", key}, tools.path());
  EXPECT_EQ(fifo.waitExit(), 2);
  EXPECT_NE(fifo.stderrText().find("reading the certificate " + cert + ": not a regular file"), std::string::npos)
      << fifo.stderrText();
}

// An empty CA file is read without an error by OpenSSL, and would refuse
// every client: it is refused at start, and leaves the CA in use when
// the file is emptied later.
TEST_F(Tls, AClientCAFileWithNoCertificateIsNotTaken) {
  tools.writeFake(kHealthyFakeHost);
  TempDir own;
  const auto [cert, key] = serverFilesIn(own);
  const std::string ca = own.file("clients.pem");
  writeFile(ca, "");
  // Only the client CA is unusable here; the certificate and key are good, so the exit can have no
  // other cause.
  Service empty({"-port", std::to_string(nextPort()), "-tls-cert", cert, "-tls-key", key, "-tls-client-ca", ca},
                tools.path());
  EXPECT_EQ(empty.waitExit(), 2);
  EXPECT_NE(empty.stderrText().find("reading the client CA " + ca + ": no certificate in it"), std::string::npos)
      << empty.stderrText();

  // The same path now holds a real CA, which the next service can start with.
  writeFile(ca, readFile(at("ca.pem")));
  RunningService service(tools, {"-tls-cert", cert, "-tls-key", key, "-tls-client-ca", ca});
  const std::vector<std::string> client{"--cert", at("client.pem"), "--key", at("client.key")};
  EXPECT_EQ(parseHttpAnswer(curl(service.port, "/blocked", client).out).status, 200);
  // The rename makes the change from a full file to an empty one in a single step.
  writeFile(ca + ".new", "");
  ASSERT_EQ(::rename((ca + ".new").c_str(), ca.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The client's certificate is still required and still verified against the CA that was read at
  // the start.
  auto answer = curl(service.port, "/blocked", client);
  EXPECT_EQ(parseHttpAnswer(answer.out).status, 200) << answer.out;
  EXPECT_EQ(countOf(service.log(), " TLS files not reloaded: reading the client CA " + ca + ": no certificate in it\n"),
            1u)
      << service.log();
}

// A private key that others can read is a secret given away: refused at
// start, and not taken when it changes. Its group may read it (Debian's
// keys are 0640, of the ssl-cert group).
TEST_F(Tls, AKeyOthersCanReadIsRefused) {
  tools.writeFake(kHealthyFakeHost);
  TempDir own;
  const auto [cert, key] = serverFilesIn(own);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  // A key in mode 0644 ends the start, with the advice to change the mode in the message.
  Service open({"-port", std::to_string(nextPort()), "-tls-cert", cert, "-tls-key", key}, tools.path());
  EXPECT_EQ(open.waitExit(), 2);
  EXPECT_NE(open.stderrText().find("reading the key " + key +
                                   ": readable or writable by other users (mode 0644); chmod 600 it"),
            std::string::npos)
      << open.stderrText();

  // The token file is refused in this same mode; for the key, reading by the group is allowed.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  RunningService service(tools, {"-tls-cert", cert, "-tls-key", key});
  EXPECT_EQ(parseHttpAnswer(curl(service.port, "/blocked").out).status, 200);
  const std::string renewed = own.file("renewed.key");
  // The content is the key already in use, so the mode is the only thing about the new file that
  // can be refused.
  writeFile(renewed, readFile(key), 0666);
  ASSERT_EQ(::chmod(renewed.c_str(), 0666), 0);
  ASSERT_EQ(::rename(renewed.c_str(), key.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(parseHttpAnswer(curl(service.port, "/blocked").out).status, 200);
  EXPECT_EQ(countOf(service.log(), " TLS files not reloaded: reading the key " + key +
                                       ": readable or writable by other users (mode 0666); chmod 600 it\n"),
            1u)
      << service.log();
}

TEST_F(Tls, ARenewedCertificateIsUsedForNewConnections) {
  tools.writeFake(kHealthyFakeHost);
  TempDir own;
  const auto [cert, key] = serverFilesIn(own);
  RunningService service(tools, {"-tls-cert", cert, "-tls-key", key});
  // Asks openssl for the certificate that a new connection gets. With /dev/null as its input the
  // client ends by itself after the handshake, and grep leaves the subject line, with its newline
  // and openssl's spaces around the equals sign.
  auto subject = [&] {
    auto r = run({"/bin/sh", "-c", "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(service.port) +
                                       " </dev/null 2>/dev/null | grep '^subject='"});
    return r.out;
  };
  EXPECT_EQ(subject(), "subject=CN = 127.0.0.1\n");
  makeCert("renewed", "ca", "/CN=renewed", true);
  // The files are written one after the other, so for a moment the new key stands beside the old
  // certificate. The loop below gives the service time to look again and find a matching pair.
  writeFile(key, readFile(at("renewed.key")), 0600);
  writeFile(cert, readFile(at("renewed.pem")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && subject() != "subject=CN = renewed\n")
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(subject(), "subject=CN = renewed\n") << service.log();
  EXPECT_EQ(parseHttpAnswer(curl(service.port, "/blocked").out).status, 200);
}

// Opens a connection and sends nothing at all, to show that the time limit already holds during
// the handshake.
TEST_F(Tls, AClientThatNeverStartsTheHandshakeIsDropped) {
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools, serverArgs(false));
  auto start = Clock::now();
  // The test itself would wait 40 seconds, so a return within 12 means that the server closed the
  // connection.
  std::string got = rawExchange(service.port, "", std::chrono::milliseconds(40000));
  auto waited = Clock::now() - start;
  EXPECT_EQ(got, "");
  EXPECT_LT(waited, std::chrono::seconds(12)) << "dropped within the request limit, below the idle one";
  // The lower bound shows that a time limit ended the connection and not an immediate refusal.
  EXPECT_GE(waited, std::chrono::seconds(9));
}

TEST(Listen, OneAddressOnly) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  int port = nextPort();
  // With "-" as the log the messages go to stderr, where the line about the address is looked for
  // below.
  Service v4({"-port", std::to_string(port), "-listen", "127.0.0.1", "-log", "-"}, tools.path());
  ASSERT_TRUE(v4.waitListening(port)) << v4.stderrText();
  // Returns only the status code, which curl prints as 000 when there was no HTTP answer. An
  // unknown route is asked for, so 404 proves that the service was reached without touching the
  // firewall.
  auto to = [](const std::string& host, int p) {
    return run({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                "http://" + host + ":" + std::to_string(p) + "/nosuchroute"})
        .out;
  };
  EXPECT_EQ(to("127.0.0.1", port), "404");
  EXPECT_EQ(to("127.0.0.2", port), "000") << "another loopback address is not listened on";
  EXPECT_EQ(to("[::1]", port), "000");
  EXPECT_NE(v4.stderrText().find("** Listening on 127.0.0.1 only"), std::string::npos);

  int port6 = nextPort();
  Service v6({"-port", std::to_string(port6), "-listen", "::1", "-log", "-"}, tools.path());
  // The IPv6 service is asked until it answers, because its start takes a moment.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && to("[::1]", port6) != "404") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(to("[::1]", port6), "404");
  EXPECT_EQ(to("127.0.0.1", port6), "000");

  // A name is refused even though it could be resolved: the option takes an address only.
  Service bad({"-port", std::to_string(nextPort()), "-listen", "localhost"}, tools.path());
  EXPECT_EQ(bad.waitExit(), 2);
  EXPECT_NE(bad.stderrText().find("-listen must be an IPv4 or IPv6 address, not \"localhost\""), std::string::npos)
      << bad.stderrText();
}

}  // namespace

namespace {

// The guard against locking out, with the set back end (IPv6 and ranges)
// and the real nft in this namespace.
class Guard : public ::testing::Test {
 protected:
  // Removes a table that an earlier test left behind. The result is ignored, as the command fails
  // when there is no such table. The tests change the network namespace they run in, so they need
  // the rights to do so.
  Guard() {
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  // Single addresses are spread over sets by their low bits: the whole table.
  static std::string v4Set() { return run({"/usr/sbin/nft", "list", "table", "inet", "zaruvudu"}).out; }
  // -g keeps curl from reading the brackets of an IPv6 address as a pattern. Such a request comes
  // from ::1, which makes that the caller's address.
  static std::string curlStatus(const std::string& url) {
    return run({"/usr/bin/curl", "-s", "-g", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", url}).out;
  }
  ToolDir tools;
};

struct GuardCase {
  const char* target;
  int status;
  const char* body;  // the JSON error, or "" for a success
};

// The body is compared only where an error is expected. An empty body in a case means that the
// status alone is checked, since adding and removing answer with different texts.
void expectCases(const RunningService& service, const std::vector<GuardCase>& cases) {
  for (const GuardCase& c : cases) {
    auto answer = service.get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    if (*c.body) {
      EXPECT_EQ(answer.body, std::string("{\"error\":\"") + c.body + "\"}\n\n") << c.target;
    }
  }
}

const char* const kOwn = "address is the caller's own";
const char* const kListed = "address is on the allowlist";

TEST_F(Guard, LoopbackTheHostsOwnAddressesAndTheCallerAreNeverBlocked) {
  // The address goes on the loopback device, so it belongs to the host without any real network.
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}).status, 0);
  RunningService service(tools, {"-backend", "nftables"});
  expectCases(service, {
                           {"/addip/127.0.0.1", 400, kOwn},
                           {"/addip/0.0.0.0/0", 400, kOwn},
                           {"/addip/127.0.0.9", 400, kListed},
                           {"/addip/::1", 400, kListed},
                           {"/addip/192.0.2.10", 400, kListed},
                           {"/addip/192.0.2.0/24", 400, kListed},
                           {"/addip/198.51.100.7", 200, ""},
                           {"/removeip/127.0.0.9", 200, ""},
                       });
  const std::string log = service.log();
  EXPECT_NE(log.find(" 127.0.0.1 holds the caller's own address (127.0.0.1); not blocking it\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 127.0.0.9 is on the allowlist (127.0.0.0/8); not blocking it\n"), std::string::npos) << log;
  // For "self" the log also gives the host's address that the range covers, so a reader can see
  // why it was refused.
  EXPECT_NE(log.find(" 192.0.2.0/24 is on the allowlist (self (192.0.2.10)); not blocking it\n"), std::string::npos);

  // "self" is the host's addresses as they are when the request is served.
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "203.0.113.5/32", "dev", "lo"}).status, 0);
  // The service was already running when the address was added.
  expectCases(service, {{"/addip/203.0.113.5", 400, kListed}});
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "del", "203.0.113.5/32", "dev", "lo"}).status, 0);
  // With the address gone from the host it can be blocked. It is removed again at once, as the set
  // is searched for it further down.
  expectCases(service, {{"/addip/203.0.113.5", 200, ""}, {"/removeip/203.0.113.5", 200, ""}});

  // One refused line refuses the whole bulk change.
  auto bulk = service.post("/addip", "198.51.100.8\n127.0.0.9\n");
  EXPECT_EQ(bulk.status, 400);
  // The bulk error adds the number of the line and the entry of the allowlist that it met; the
  // answer to a single address has neither.
  EXPECT_EQ(bulk.body, "{\"error\":\"line 2: address is on the allowlist (127.0.0.0/8)\"}\n\n");
  const std::string set = v4Set();
  EXPECT_NE(set.find("198.51.100.7"), std::string::npos) << set;
  for (const char* absent : {"198.51.100.8", "127.", "192.0.2.", "203.0.113.5", "0.0.0.0/0"})
    EXPECT_EQ(set.find(absent), std::string::npos) << absent << "\n" << set;
  // Taken off again so that it does not count as the host's own in later tests.
  run({"/usr/sbin/ip", "addr", "del", "192.0.2.10/32", "dev", "lo"});
}

// Addresses the kernel takes as its own through a local route (AnyIP) are
// "self" as much as an interface's, as the routes are when asked.
TEST_F(Guard, LocalRoutesAreTheHostsOwnToo) {
  // A local route makes the kernel accept the whole /24, though no interface has an address in it.
  ASSERT_EQ(run({"/usr/sbin/ip", "route", "add", "local", "10.7.0.0/24", "dev", "lo"}).status, 0);
  RunningService service(tools, {"-backend", "nftables"});
  expectCases(service, {
                           {"/addip/10.7.0.5", 400, kListed},
                           {"/addip/10.7.0.128/25", 400, kListed},
                           {"/addip/10.6.0.0/15", 400, kListed},
                           {"/addip/10.7.1.5", 200, ""},
                       });
  EXPECT_NE(service.log().find(" 10.7.0.5 is on the allowlist (self (10.7.0.0/24)); not blocking it\n"),
            std::string::npos)
      << service.log();

  // The routes change under the running service: an IPv6 one comes and the IPv4 one goes, so the
  // answers for the two have to change places.
  ASSERT_EQ(run({"/usr/sbin/ip", "-6", "route", "add", "local", "2001:db8:7::/64", "dev", "lo"}).status, 0);
  ASSERT_EQ(run({"/usr/sbin/ip", "route", "del", "local", "10.7.0.0/24", "dev", "lo"}).status, 0);
  expectCases(service, {{"/addip/2001:db8:7::5", 400, kListed}, {"/addip/10.7.0.5", 200, ""}});
  auto bulk = service.post("/addip", "10.7.0.9\n2001:db8:7::9\n");
  EXPECT_EQ(bulk.body, "{\"error\":\"line 2: address is on the allowlist (self (2001:db8:7::/64))\"}\n\n");
  run({"/usr/sbin/ip", "-6", "route", "del", "local", "2001:db8:7::/64", "dev", "lo"});
  EXPECT_EQ(v4Set().find("10.7.0.9"), std::string::npos) << v4Set();
}

TEST_F(Guard, TheAllowlistCanBeReplacedOrTurnedOffButNotForTheCaller) {
  {
    // This service stands in a block of its own so that it ends before the next one starts on the
    // same table.
    RunningService none(tools, {"-backend", "nftables", "-allow", "none"});
    expectCases(none, {
                          {"/addip/127.0.0.9", 200, ""},
                          {"/addip/127.0.0.1", 400, kOwn},
                          {"/addip/127.0.0.0/8", 400, kOwn},
                      });
    // Over IPv6 the caller is ::1, so that is refused while its neighbour ::2 is not.
    EXPECT_EQ(curlStatus("http://[::1]:" + std::to_string(none.port) + "/addip/::1"), "400");
    EXPECT_EQ(curlStatus("http://[::1]:" + std::to_string(none.port) + "/addip/::2"), "200");
    EXPECT_NE(none.log().find("** Lock-out guard off (-allow none)"), std::string::npos);
  }
  RunningService own(tools, {"-backend", "nftables", "-allow", "198.51.100.0/24, 2001:db8::/32"});
  expectCases(own, {
                       {"/addip/198.51.100.7", 400, kListed},
                       {"/addip/198.51.0.0/16", 400, kListed},
                       {"/addip/2001:db8::1", 400, kListed},
                       {"/addip/127.0.0.10", 200, ""},
                   });

  // An empty entry, a host name and a prefix longer than 32 bits each stop the start, so a slip in
  // the list cannot leave part of it unguarded.
  for (const char* wrong : {"self,,127.0.0.1", "localhost", "10.0.0.1/33"}) {
    Service bad({"-port", std::to_string(nextPort()), "-allow", wrong}, tools.path());
    EXPECT_EQ(bad.waitExit(), 2) << wrong;
    EXPECT_NE(bad.stderrText().find("-allow: "), std::string::npos) << bad.stderrText();
  }
}

}  // namespace
