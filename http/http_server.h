// An HTTP/1.1 server over plain TCP or TLS that serves each connection on a
// thread of its own, with keep-alive and pipelining.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "http/http.h"
#include "http/request_reader.h"
#include "http/tls.h"
#include "util/result.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kConnectionStackBytes = 4 * 1024 * 1024;  // sanitizers' frames are large
#else
inline constexpr size_t kConnectionStackBytes = 256 * 1024;
#endif

// Defaults for a root daemon on a public address.
struct ServerLimits {
  // The request head with all other framing, and the body; more is
  // answered 431 or 413 and the connection closed.
  RequestLimits request;
  // For a request whose body may be over the usual limit (chunked, or
  // declared longer), a larger limit from what its head says (method,
  // target, Authorization, peer; no body yet), or 0 for the usual one.
  // With 0, an answer the hook writes into *refusal (a status other than
  // 0) is given at once in place of 413: a caller that will be refused
  // anyway learns why before it sends the body.
  std::function<size_t(const HttpRequest& head, HttpResponse* refusal)> bodyBytesFor;
  // From the first byte of a request to the end of its head: drops
  // clients that send a byte now and then.
  std::chrono::milliseconds requestTimeout{10'000};
  // From the end of a request's head to the end of its body (a large
  // feed needs more than a head does, and less than an idle connection is
  // given).
  std::chrono::milliseconds bodyTimeout{20'000};
  // The memory of all bodies over the usual limit (those bodyBytesFor lets
  // in) that are held at once, counted by their declared length or, when
  // chunked, by their limit; 0 for no bound. A request that finds too
  // little left waits for it at most largeBodyWait, then is answered 503
  // with Retry-After.
  size_t largeBodiesBytes = 0;
  std::chrono::milliseconds largeBodyWait{5'000};
  std::chrono::seconds largeBodyRetryAfter{10};
  // An open connection with no request under way: a new one that sends
  // nothing, or a keep-alive one between requests.
  std::chrono::milliseconds idleTimeout{30'000};
  // Writing one answer to a client that does not read it, and waiting for
  // it to take the answers already sent before its next request is read.
  std::chrono::milliseconds writeTimeout{10'000};
  // Answer bytes a client may leave untaken (in flight or unread) before
  // its next request is read: a client that pipelines requests and never
  // reads gets no more work done than this buys.
  size_t queuedAnswerBytes = 16 * 1024;
  // Open connections; when full, the longest-idle one is closed to make
  // room, then the one whose head has been arriving the longest.
  size_t maxConnections = 1024;
  // How long a stop waits for the requests under way to be answered.
  std::chrono::milliseconds drainTimeout{45'000};
  // Each connection thread's stack.
  size_t threadStackBytes = kConnectionStackBytes;
};

// Lets the caller stop the server: wakeFd is watched beside the listener;
// when it is readable, onWake runs on the accepting thread, and the server
// stops when it returns false.
struct ServeControl {
  int wakeFd = -1;
  std::function<bool()> onWake;
};

// Where and how the server listens.
struct ListenOn {
  // An IPv4 or IPv6 address; "" for every local address ("[::]" with IPv4
  // mapped where the host has dual-stack sockets, else "0.0.0.0").
  std::string address;
  std::string port;  // a number or a service name
  // HTTPS when set. The handshake has the shorter of the idle and request
  // limits, and counts as a head arriving when room is needed.
  std::shared_ptr<TlsContexts> tls;
  // Told what the server itself refused or could not do: a client
  // certificate refused in the handshake, TLS files that could not be
  // reloaded.
  std::function<void(const std::string&)> notice;
};

// Listens where told and serves until the listener fails or control stops
// it.
// A stop closes the listener and idle connections and waits for the
// requests under way to be answered. Returns the listener's failure, e.g.
// "listen tcp 0.0.0.0:81: Address already in use", or after a stop whose
// wait ran out, how many connections were still working.
// Connections open now, across every server of the process.
size_t openConnections();

Status serveHttp(const ListenOn& on, const HttpHandler& handler,
                 const ServerLimits& limits = ServerLimits{}, const ServeControl& control = {});
