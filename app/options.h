// The service's option values, set once from the command line before the
// first request and read-only afterwards.
#pragma once

#include <string>

extern std::string targetChain;  // -target: the verdict or chain after "-j"
extern std::string logFile;      // -log: log file path, or "-"/"stdout" for standard error
extern std::string APIport;      // -port: listen port
