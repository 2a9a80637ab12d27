// A TCP connection made within a deadline, and who is at the other end
// of one.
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

// The numeric address of a connected socket's peer, without a zone; an
// IPv4 peer of a dual-stack socket as IPv4. "" when it cannot be told.
std::string peerAddress(int fd);
