// Runs a program by argv (never through a shell) and collects its output.
//
// The child gets /dev/null (or the given descriptor) as standard input, pipes for standard output and
// standard error, default signal dispositions and an empty signal mask, and
// no other descriptor of ours. It is always reaped before runProcess returns.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

inline constexpr size_t kKeptOutputBytes = 64 * 1024;

struct RunSpec {
  std::string path;               // executable; also passed as argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::chrono::milliseconds timeout{30000};
  // When set, standard output is handed over line by line (without the line
  // end) instead of being collected; returning false ends the child at once.
  std::function<bool(std::string_view line)> onOutputLine;
  // How much of each output stream is kept; the rest is read and dropped
  // (a tool that writes without end costs no memory, only its run time).
  // With onOutputLine, the longest line handed over.
  size_t keptBytes = kKeptOutputBytes;
  // The child's standard input when not -1 (else /dev/null); the caller
  // keeps it.
  int stdinFd = -1;
};

struct RunOutcome {
  int exitStatus = 0;     // -1 when ended by a signal
  std::string out;        // standard output, unless onOutputLine took it
  std::string err;        // standard error, exactly as written
  bool stoppedEarly = false;  // onOutputLine asked to stop; the child was ended
  bool timedOut = false;      // the timeout ran out; the child was killed
  size_t outBytes = 0;        // what the child wrote to each stream, kept or not
  size_t errBytes = 0;
  bool errCut() const { return errBytes > err.size(); }
};

// Fails only when the program cannot be started at all; a run that starts
// always yields an outcome, whatever its exit status.
Result<RunOutcome> runProcess(const RunSpec& spec);

// "PATH ARG1 ARG2 ...", the form used in error texts.
std::string commandLine(const RunSpec& spec);
