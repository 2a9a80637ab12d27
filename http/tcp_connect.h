// A TCP connection made within a deadline.
#pragma once

#include <chrono>
#include <string>

#include "util/result.h"

// A connected, non-blocking socket with TCP_NODELAY set, to the first of
// the host's addresses that answers before the deadline. The error says
// why the last address failed ("connect: Connection refused") or why the
// name did not resolve.
Result<int> connectTcp(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline);
