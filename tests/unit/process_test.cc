/*
 * Runs real programs, mostly small /bin/sh scripts, through runProcess and checks what it reports:
 * exit status, the text and byte totals of both streams, and whether the run timed out or was
 * stopped. The program and shell helpers only build a RunSpec; a test that needs a timeout or a
 * line callback sets it on the spec before the run.
 */
#include "host/process.h"
#include "host/iptables_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

RunSpec program(std::string path, std::vector<std::string> args) {
  RunSpec spec;
  spec.path = std::move(path);
  spec.args = std::move(args);
  return spec;
}

RunSpec shell(std::string script) { return program("/bin/sh", {"-c", std::move(script)}); }

TEST(RunProcess, ExitStatusAndBothStreams) {
  auto run = runProcess(shell("printf out; printf 'err\\n' >&2; exit 3"));
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exitStatus, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_FALSE(run->timedOut);
}

TEST(RunProcess, EndedBySignalIsMinusOne) {
  // $$ is the shell's own pid, so the process being waited for dies by the signal and has no exit
  // code. -1 cannot be mistaken for one, as those run from 0 to 255.
  auto run = runProcess(shell("kill -9 $$"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitStatus, -1);
}

// If one stream were read to its end before the other, the child would block writing to the full
// pipe while the parent waited on the quiet one.
TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on each stream, written interleaved.
  auto run = runProcess(shell("i=0; while [ $i -lt 2000 ]; do "
                              "echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                              "echo e0123456789012345678901234567890123456789012345678901234567890123456789 >&2; "
                              "i=$((i+1)); done"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitStatus, 0);
  // 70 digits and a line end make 71 bytes a line, 142000 in all; the leading e makes it 72 and
  // 144000. The totals count the bytes dropped as well.
  EXPECT_EQ(run->outBytes, 2000u * 71);
  EXPECT_EQ(run->errBytes, 2000u * 72);
  // Only the start of each stream is kept.
  EXPECT_EQ(run->out.size(), kKeptOutputBytes);
  EXPECT_EQ(run->err.size(), kKeptOutputBytes);
  EXPECT_EQ(run->err.substr(0, 4), "e012");
  EXPECT_TRUE(run->errCut());
}

TEST(RunProcess, OutputWithoutEndCostsNoMemory) {
  // 200 MB on standard error, and one line of 200 MB when streaming.
  auto run = runProcess(shell("head -c 200000000 /dev/zero >&2"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->errBytes, 200000000u);
  EXPECT_EQ(run->err.size(), kKeptOutputBytes);
  Error failure = runFailure(shell("x"), *run);
  EXPECT_NE(failure.text.find("...(error output cut at 65536 of 200000000 bytes)"), std::string::npos);

  RunSpec spec = shell("echo first; head -c 200000000 /dev/zero; echo; echo last");
  std::vector<size_t> lengths;
  spec.onOutputLine = [&](std::string_view line) {
    lengths.push_back(line.size());
    return true;
  };
  run = runProcess(spec);
  ASSERT_TRUE(run);
  // The line of zeros is handed over once, cut to the limit, and its remainder is dropped up to
  // the line end instead of coming as further lines.
  EXPECT_EQ(lengths, (std::vector<size_t>{5, kKeptOutputBytes, 4}));
}

TEST(RunProcess, StreamingStopsEarlyAndReapsTheChild) {
  RunSpec spec = shell("i=0; while [ $i -lt 100000 ]; do echo line$i; i=$((i+1)); done");
  std::vector<std::string> seen;
  spec.onOutputLine = [&](std::string_view line) {
    seen.emplace_back(line);
    // The third line makes the size 3, so the callback returns false and must not be called again.
    return seen.size() < 3;
  };
  auto run = runProcess(spec);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stoppedEarly);
  EXPECT_EQ(seen, (std::vector<std::string>{"line0", "line1", "line2"}));
  // With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie; -1 means that
  // no child is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
}

TEST(RunProcess, StreamingDeliversALastLineWithoutLineEnd) {
  RunSpec spec = shell("printf 'a\\nb'");
  std::vector<std::string> seen;
  spec.onOutputLine = [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  };
  auto run = runProcess(spec);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->stoppedEarly);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(RunProcess, TimeoutKillsAndReaps) {
  // exec puts sleep in the shell's place, so the kill reaches it directly and no grandchild is
  // left holding the pipes open.
  RunSpec spec = shell("exec sleep 30");
  spec.timeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto run = runProcess(spec);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timedOut);
  EXPECT_EQ(run->exitStatus, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(RunProcess, ChildSeesOnlyStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // Were a standard descriptor closed, open could return its number and the listing would prove
  // nothing.
  ASSERT_GE(leaky, 3);
  auto run = runProcess(program("/bin/ls", {"/proc/self/fd"}));
  ::close(leaky);
  ASSERT_TRUE(run);
  // ls itself opens one descriptor for the directory it lists.
  EXPECT_EQ(run->out, "0\n1\n2\n3\n");
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto run = runProcess(program("/nonexistent/tool", {}));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().text, "fork/exec /nonexistent/tool: No such file or directory");
}

TEST(CommandLine, JoinsPathAndArguments) {
  EXPECT_EQ(commandLine(program("/sbin/iptables", {"-t", "filter", "-S", "--wait"})),
            "/sbin/iptables -t filter -S --wait");
}

}  // namespace
