// An HTTP/1.1 server over plain TCP that serves each connection on a thread
// of its own, with keep-alive and pipelining.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/http.h"
#include "util/result.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStackBytes = 4 * 1024 * 1024;  // sanitizers' frames are large
#else
inline constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif

// Defaults for a root daemon on a public address.
struct ServerLimits {
  // Request line and headers; more is answered 431.
  size_t headerBytes = 8 * 1024;
  // A request body (these endpoints take none); more is answered 413.
  size_t bodyBytes = 16 * 1024;
  // From the first byte of a request to its end: drops clients that send
  // a byte now and then.
  std::chrono::milliseconds requestTimeout{10'000};
  // An open connection with no request under way: a new one that sends
  // nothing, or a keep-alive one between requests.
  std::chrono::milliseconds idleTimeout{30'000};
  // Writing one answer to a client that does not read it.
  std::chrono::milliseconds writeTimeout{10'000};
  // Open connections; when full, the longest-idle one is closed to make
  // room, and a new connection is refused only when none is idle.
  size_t maxConnections = 1024;
  // Each connection thread's stack.
  size_t threadStackBytes = kConnectionStackBytes;
};

// Listens on every local address ("[::]" with IPv4 mapped where the host
// has dual-stack sockets, else "0.0.0.0") at the port, given as a number or
// a service name, and serves until the listener fails. Returns the reason,
// e.g. "listen tcp 0.0.0.0:81: Address already in use".
Status serveHttp(const std::string& port, const HttpHandler& handler,
                 const ServerLimits& limits = ServerLimits{});
