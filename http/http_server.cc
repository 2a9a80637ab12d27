#include "http/http_server.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "http/connection_table.h"
#include "http/socket_stream.h"
#include "http/tcp_connect.h"
#include "http/thread_reuse.h"
#include "http/tls_stream.h"
#include "util/byte_budget.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// What every connection thread shares; kept alive by the threads
// themselves, so a stop that gives up waiting leaves nothing dangling.
struct Shared {
  Shared(const HttpHandler& h, const ServerLimits& l, const ListenOn& on)
      : table(l.maxConnections),
        largeBodies(l.largeBodiesBytes),
        handler(h),
        limits(l),
        tls(on.tls),
        notice(on.notice) {}
  ConnectionTable table;
  ByteBudget largeBodies;
  const HttpHandler handler;
  const ServerLimits limits;
  const std::shared_ptr<TlsContexts> tls;
  const std::function<void(const std::string&)> notice;
};

// The Date header, formatted once a second per thread: gmtime_r takes a
// process-wide lock that every connection thread would otherwise queue on.
std::string_view httpDate() {
  thread_local std::time_t second = -1;
  thread_local char text[64];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    second = now;
  }
  return {text, length};
}

using Clock = std::chrono::steady_clock;

// How long a connection thread waits for the next connection before it
// ends.
constexpr std::chrono::seconds kThreadKeptIdle{10};

std::atomic<size_t> gOpenConnections{0};

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// True once the client has taken all but limit bytes of what was sent to
// it (within the write timeout, and while the connection is not closed for
// room).
bool answersTaken(int fd, ConnectionTable::Handle entry, const ServerLimits& limits) {
  auto deadline = Clock::now() + limits.writeTimeout;
  while (true) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || static_cast<size_t>(queued) <= limits.queuedAnswerBytes)
      return true;
    if (Clock::now() >= deadline || ConnectionTable::closed(entry)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class Stream>
void writeAnswer(Stream& stream, const HttpResponse& answer, unsigned version, bool head,
                 bool keepAlive, std::chrono::milliseconds limit, boost::system::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  // An answer to HEAD says how long the body would be, and sends none.
  res.content_length(answer.body.size());
  if (!head) res.body() = answer.body;
  stream.setDeadline(Clock::now() + limit);
  http::write(stream, res, ec);
}

// Sends an answer whose body is produced as it goes: chunked to HTTP/1.1
// clients, delimited by the close to HTTP/1.0 ones. To HEAD, the head that
// goes with the first piece, and the producer is stopped there. False when
// the connection cannot be kept.
template <class Stream>
bool writeStreamed(Stream& stream, HttpResponse& answer, unsigned version, bool head, bool keepAlive,
                   std::chrono::milliseconds limit) {
  const bool chunked = version >= 11;
  boost::system::error_code ec;
  bool started = false;
  auto startOnce = [&] {
    if (started) return;
    started = true;
    http::response<http::empty_body> res{static_cast<http::status>(answer.status), version};
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.set(http::field::date, httpDate());
    res.keep_alive(keepAlive && chunked);
    if (chunked) res.chunked(true);
    http::response_serializer<http::empty_body> head{res};
    stream.setDeadline(Clock::now() + limit);
    http::write_header(stream, head, ec);
  };
  auto send = [&](std::string_view piece) {
    if (piece.empty()) return !ec;
    startOnce();
    if (ec || head) return false;
    stream.setDeadline(Clock::now() + limit);
    if (chunked) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      std::array<net::const_buffer, 3> parts{net::buffer(size, static_cast<size_t>(n)),
                                             net::buffer(piece.data(), piece.size()), net::buffer("\r\n", 2)};
      net::write(stream, parts, ec);
    } else {
      net::write(stream, net::buffer(piece.data(), piece.size()), ec);
    }
    return !ec;
  };
  auto producer = std::move(answer.stream);
  bool complete = producer(answer, send);
  if (!started) {
    writeAnswer(stream, answer, version, head, keepAlive, limit, ec);
    return !ec && keepAlive;
  }
  if (head) return !ec && keepAlive && chunked;
  if (ec || !complete) return false;
  if (chunked) {
    stream.setDeadline(Clock::now() + limit);
    net::write(stream, net::buffer("0\r\n\r\n", 5), ec);
  }
  return !ec && keepAlive && chunked;
}

// Answers a request the server refuses before any handler sees it.
template <class Stream>
void refuse(Stream& stream, int status, const char* text, const ServerLimits& limits,
            const char* retryAfter = nullptr) {
  HttpResponse answer;
  writeError(answer, status, text);
  if (retryAfter) answer.setHeader("Retry-After", retryAfter);
  boost::system::error_code ignored;
  writeAnswer(stream, answer, 11, false, false, limits.writeTimeout, ignored);
}

// How long a refused client's body is read and dropped after the answer,
// so that closing with its bytes unread (a reset) does not destroy the
// answer before the client has read it.
constexpr std::chrono::milliseconds kLingerAfterRefusal{1'000};

void lingerAfterRefusal(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kLingerAfterRefusal;
  char dropped[16 * 1024];
  while (waitReadable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    ssize_t n = ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What a complete head may still be refused for (RFC 9112 sections 3.2 and
// 6.1, RFC 9110 section 10.1.1); nullopt when the request will be read.
std::optional<RequestReader::Refusal> checkHead(const RequestReader& reader,
                                                const RequestLimits& limits) {
  const auto& req = reader.request();
  size_t hosts = req.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11)) return RequestReader::Refusal{400, "400 Bad Request"};
  // Which of two credentials counts would be a guess.
  if (req.count(http::field::authorization) > 1) return RequestReader::Refusal{400, "400 Bad Request"};
  // Only "chunked" is a transfer coding this server knows.
  size_t codings = 0;
  for (auto range = req.equal_range(http::field::transfer_encoding); range.first != range.second;
       ++range.first) {
    if (++codings > 1 || !sameText(trimmed(range.first->value()), "chunked"))
      return RequestReader::Refusal{501, "501 Not Implemented"};
  }
  if (auto length = reader.contentLength(); length && *length > limits.bodyBytes)
    return RequestReader::Refusal{413, "413 Request Entity Too Large"};
  auto expect = req.find(http::field::expect);
  if (expect != req.end() && !sameText(trimmed(expect->value()), "100-continue"))
    return RequestReader::Refusal{417, "417 Expectation Failed"};
  return std::nullopt;
}

struct Peer {
  std::string address;
  std::string certificate;  // the client certificate's subject, if any
};

// The request as its head tells it (no body).
template <class BeastRequest>
HttpRequest headOf(const BeastRequest& req, const Peer& peer) {
  HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.peer = peer.address;
  request.peerCertificate = peer.certificate;
  if (auto authorization = req.find(http::field::authorization); authorization != req.end())
    request.authorization = std::string(authorization->value());
  return request;
}

enum class Read { request, closed };

// Reads one request into the reader, answering what is refused. A body
// over the usual limit holds its share of the large bodies' budget in
// *share until the request is done with.
template <class Stream>
Read readRequest(Stream& stream, int fd, RequestReader& reader, Shared& shared, ConnectionTable::Handle entry,
                 const Peer& peer, ByteBudget::Share* share) {
  const ServerLimits& limits = shared.limits;
  ConnectionTable& table = shared.table;
  bool body = false;
  while (true) {
    switch (reader.advance()) {
      case RequestReader::Step::done:
        if (body && !table.enter(entry, ConnectionTable::kWorking)) return Read::closed;
        return Read::request;
      case RequestReader::Step::refuse:
        refuse(stream, reader.refusal().status, reader.refusal().text, limits);
        return Read::closed;
      case RequestReader::Step::head: {
        RequestLimits forThis = limits.request;
        if (limits.bodyBytesFor && (reader.chunked() || reader.contentLength().value_or(0) > forThis.bodyBytes)) {
          HttpResponse refusal;
          refusal.status = 0;
          if (size_t more = limits.bodyBytesFor(headOf(reader.request(), peer), &refusal)) {
            forThis.bodyBytes = more;
          } else if (refusal.status != 0) {
            boost::system::error_code ignored;
            writeAnswer(stream, refusal, 11, false, false, limits.writeTimeout, ignored);
            lingerAfterRefusal(fd);
            return Read::closed;
          }
        }
        reader.setBodyLimit(forThis.bodyBytes);
        if (auto refusal = checkHead(reader, forThis)) {
          refuse(stream, refusal->status, refusal->text, limits);
          return Read::closed;
        }
        const auto& req = reader.request();
        body = reader.chunked() || reader.contentLength().value_or(0) > 0;
        // A connection still receiving its body may be closed for room,
        // as one receiving its head may.
        if (!table.enter(entry, body ? ConnectionTable::kBody : ConnectionTable::kWorking)) return Read::closed;
        if (body && limits.largeBodiesBytes > 0) {
          size_t bytes = reader.chunked() ? forThis.bodyBytes : static_cast<size_t>(*reader.contentLength());
          if (bytes > limits.request.bodyBytes) {
            if (!shared.largeBodies.take(bytes, limits.largeBodyWait, share)) {
              const std::string retryAfter = std::to_string(limits.largeBodyRetryAfter.count());
              refuse(stream, 503, "503 Service Unavailable", limits, retryAfter.c_str());
              lingerAfterRefusal(fd);
              return Read::closed;
            }
            // Room for the whole of it at once: a chunked body then grows
            // without copies, and pages are resident only once written.
            if (reader.chunked()) reader.request().body().reserve(bytes);
          }
        }
        stream.setDeadline(Clock::now() + limits.bodyTimeout);
        if (body && req.version() >= 11 && req.count(http::field::expect) && reader.buffered() == 0) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          boost::system::error_code ec;
          net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
          if (ec) return Read::closed;
        }
        break;
      }
      case RequestReader::Step::needMore: {
        boost::system::error_code ec;
        size_t n = stream.read_some(reader.prepare(), ec);
        if (ec) return Read::closed;  // closed, reset or timed out: nobody to answer
        reader.commit(n);
        break;
      }
    }
  }
}

// Waits (at most the idle limit) for the next request to begin: true when
// there is something to read. Over TLS, decrypted bytes may already wait
// inside the TLS layer where poll cannot see them: the wait is a read.
bool awaitRequest(SocketStream& stream, RequestReader&, const ServerLimits& limits) {
  return waitReadable(stream.fd(), limits.idleTimeout);
}
bool awaitRequest(TlsStream& stream, RequestReader& reader, const ServerLimits& limits) {
  stream.setDeadline(Clock::now() + limits.idleTimeout);
  boost::system::error_code ec;
  size_t n = stream.read_some(reader.prepare(), ec);
  if (ec) return false;
  reader.commit(n);
  return true;
}

template <class Stream>
void serveRequests(Stream& stream, int fd, ConnectionTable::Handle entry, Shared& shared, const Peer& peer) {
  const ServerLimits& limits = shared.limits;
  ConnectionTable& table = shared.table;
  RequestReader reader(limits.request);
  for (bool first = true;; first = false) {
    if (!first) {
      reader.next();
      if (!answersTaken(fd, entry, limits)) break;  // a client that does not read its answers
    }
    if (reader.buffered() == 0) {  // nothing pipelined: wait for the next request
      if (!table.enter(entry, ConnectionTable::kIdle)) break;
      if (!awaitRequest(stream, reader, limits)) break;
    }
    if (!table.enter(entry, ConnectionTable::kHead)) break;
    stream.setDeadline(Clock::now() + limits.requestTimeout);
    ByteBudget::Share bodyShare;
    if (readRequest(stream, fd, reader, shared, entry, peer, &bodyShare) == Read::closed) break;

    auto& req = reader.request();
    HttpRequest request = headOf(req, peer);
    request.body = std::move(req.body());
    HttpResponse answer;
    shared.handler(request, answer);
    request.body = std::string();  // a bulk body is not kept while the answer goes out
    bodyShare.giveBack();
    // Until its next request begins, what the connection waits for is its
    // client taking the answer: it may be closed for room meanwhile.
    if (!table.enter(entry, ConnectionTable::kSending)) break;

    bool keepAlive = req.keep_alive() && !table.draining();
    if (answer.stream) {
      if (!writeStreamed(stream, answer, req.version(), req.method() == http::verb::head, keepAlive,
                         limits.writeTimeout))
        break;
      continue;
    }
    boost::system::error_code ec;
    writeAnswer(stream, answer, req.version(), req.method() == http::verb::head, keepAlive,
                limits.writeTimeout, ec);
    if (ec || !keepAlive) break;
  }
}

void serveConnection(int fd, ConnectionTable::Handle entry, Shared& shared) {
  ++gOpenConnections;
  SocketStream socket(fd);
  Peer peer{peerAddress(fd), {}};
  if (!shared.tls) {
    serveRequests(socket, fd, entry, shared, peer);
  } else if (shared.table.enter(entry, ConnectionTable::kHead)) {
    // The handshake is part of the first request: it counts as a head
    // arriving (closed for room like one) and has the shorter of the two
    // limits.
    std::string problem;
    auto context = shared.tls->current(&problem);
    if (!problem.empty() && shared.notice) shared.notice("TLS files not reloaded: " + problem);
    TlsStream tls(socket, *context);
    socket.setDeadline(Clock::now() + std::min(shared.limits.idleTimeout, shared.limits.requestTimeout));
    boost::system::error_code ec;
    tls.handshake(ec);
    if (!ec) {
      peer.certificate = certificateSubject(tls.native());
      serveRequests(tls, fd, entry, shared, peer);
    } else if (shared.tls->requiresClientCertificates() && shared.notice) {
      std::string why = certificateRefusal(tls.native(), ec);
      if (!why.empty()) shared.notice("refused connection from " + peer.address + ": certificate: " + why);
    }
  }
  shared.table.remove(entry);  // first: the table may shut the descriptor down until then
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  --gOpenConnections;
}

Result<tcp::acceptor> openListener(net::io_context& ioc, const std::string& address, const std::string& port) {
  std::string shownAddress = address.empty() ? "0.0.0.0" : address;
  if (shownAddress.find(':') != std::string::npos) shownAddress = "[" + shownAddress + "]";
  const std::string where = "listen tcp " + shownAddress + ":" + port + ": ";
  // A number must be a port number: the resolver would wrap 99999 around.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return Error{where + "invalid port"};
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto resolved = resolver.resolve("0.0.0.0", port, tcp::resolver::numeric_host |
                                                        tcp::resolver::passive, ec);
  if (ec || resolved.empty()) return Error{where + (ec ? ec.message() : "unknown port")};
  unsigned short portNumber = resolved.begin()->endpoint().port();

  auto listenOn = [&](tcp::endpoint endpoint, bool dualStack) -> Result<tcp::acceptor> {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code err;
    acceptor.open(endpoint.protocol(), err);
    if (!err && endpoint.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(!dualStack), err);
    if (!err) acceptor.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acceptor.bind(endpoint, err);
    if (!err) acceptor.listen(net::socket_base::max_listen_connections, err);
    if (err) return Error{where + err.message()};
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    return acceptor;
  };
  if (!address.empty()) {
    auto ip = net::ip::make_address(address, ec);
    if (ec) return Error{where + "not an IP address"};
    return listenOn(tcp::endpoint(ip, portNumber), ip.is_v6() && ip.to_v6().is_unspecified());
  }
  auto dual = listenOn(tcp::endpoint(net::ip::address_v6::any(), portNumber), true);
  if (dual) return dual;
  return listenOn(tcp::endpoint(net::ip::address_v4::any(), portNumber), false);
}

// Waits for a connection or the control's descriptor; false when the
// control says stop.
bool waitForWork(int listener, const ServeControl& control) {
  pollfd polls[2] = {{listener, POLLIN, 0}, {control.wakeFd, POLLIN, 0}};
  int n = ::poll(polls, control.wakeFd >= 0 ? 2 : 1, -1);
  if (n > 0 && control.wakeFd >= 0 && (polls[1].revents & POLLIN)) return control.onWake();
  return true;
}

}  // namespace

size_t openConnections() { return gOpenConnections.load(); }

Status serveHttp(const ListenOn& on, const HttpHandler& handler, const ServerLimits& limits,
                 const ServeControl& control) {
  net::io_context ioc;
  auto acceptor = openListener(ioc, on.address, on.port);
  if (!acceptor) return acceptor.error();
  acceptor->non_blocking(true);

  auto shared = std::make_shared<Shared>(handler, limits, on);
  auto threads = std::make_shared<ThreadReuse>(limits.threadStackBytes, kThreadKeptIdle);
  while (true) {
    if (!waitForWork(acceptor->native_handle(), control)) break;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (ec) {
      if (ec == net::error::would_block || ec == net::error::try_again) continue;
      // Out of descriptors or memory: let connections end, then go on.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (ec == net::error::connection_aborted || ec == net::error::interrupted ||
          ec.value() == EPROTO || ec.value() == EPERM)
        continue;
      return Error{"accept: " + ec.message()};
    }
    int fd = socket.release(ec);
    if (ec) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    ConnectionTable::Handle entry;
    if (!shared->table.admit(fd, &entry)) {
      ::close(fd);
      continue;
    }
    bool started = threads->run([fd, entry, shared] {
      serveConnection(fd, entry, *shared);
    });
    if (!started) {
      shared->table.remove(entry);
      ::close(fd);
    }
  }
  acceptor->close();
  if (!shared->table.drain(limits.drainTimeout))
    return Error{std::to_string(shared->table.open()) + " connections still working after " +
                 std::to_string(limits.drainTimeout.count() / 1000) + "s"};
  return {};
}
