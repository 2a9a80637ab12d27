/*
 * Serves HTTP with one thread per connection, under limits on connections, sizes and times.
 * serveHttp opens the listener and accepts in a loop; an accepted descriptor is entered in the
 * ConnectionTable before a detached thread runs serveConnection on it. That thread waits, reads,
 * calls the handler and answers, marking itself idle or busy in the table, so that the accepting
 * thread can shut down an idle connection when the table is full. A descriptor must leave the
 * table before it is closed, or the table could shut down a reused number.
 */
#include "util/http_server.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "util/socket_stream.h"

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// The open connections, so that an idle one can be closed to make room.
// Admission and removal take the table's lock; a connection marking itself
// idle or busy between requests touches only its own entry.
class ConnectionTable {
 public:
  // Idle and busy alternate; evicted is final, and only the evicting side sets it.
  enum State { kIdle, kBusy, kEvicted };
  struct Entry {
    explicit Entry(int fd) : fd(fd) {}
    const int fd;
    // Starts idle, so a connection that has sent nothing yet can already be evicted.
    std::atomic<int> state{kIdle};
    std::atomic<std::int64_t> idleSince{now()};
  };
  using Handle = std::list<Entry>::iterator;

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  // Takes the connection in, closing the longest-idle one first when full;
  // false when full of busy connections.
  bool admit(int fd, Handle* handle) {
    std::lock_guard<std::mutex> hold(lock_);
    // With a capacity of 2 and both idle, open_ goes from 2 to 1 here and back to 2 below, while
    // the list holds three entries until the evicted thread removes its own.
    if (open_ >= capacity_ && !evictLongestIdle()) return false;
    *handle = entries_.emplace(entries_.end(), fd);
    ++open_;
    return true;
  }

  // Both return false once the connection has been evicted.
  bool setIdle(Handle h) {
    // The time goes in before the state: a scan that sees the new idle state must not see the time
    // of an earlier wait.
    h->idleSince.store(now(), std::memory_order_relaxed);
    return mark(h, kIdle);
  }
  bool setBusy(Handle h) { return mark(h, kBusy); }

  void remove(Handle h) {
    std::lock_guard<std::mutex> hold(lock_);
    // Eviction has already counted an evicted entry out; taking it off again would let in too
    // many.
    if (h->state.load() != kEvicted) --open_;
    entries_.erase(h);
  }

 private:
  static std::int64_t now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
  }

  static bool mark(Handle h, int to) {
    int from = h->state.load();
    // A failed exchange reloads from, so an eviction that gets in between ends the loop.
    while (from != kEvicted)
      if (h->state.compare_exchange_weak(from, to)) return true;
    return false;
  }

  // Called with the lock held. A connection that turns busy while it is
  // being picked keeps its place; the scan then looks again (bounded).
  bool evictLongestIdle() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      Entry* oldest = nullptr;
      std::int64_t oldestSince = 0;
      for (Entry& e : entries_) {
        if (e.state.load() != kIdle) continue;
        std::int64_t since = e.idleSince.load(std::memory_order_relaxed);
        if (!oldest || since < oldestSince) {
          oldest = &e;
          oldestSince = since;
        }
      }
      if (!oldest) return false;
      int expected = kIdle;
      // Succeeds only if the connection is still idle. Its descriptor can't have been closed yet:
      // the thread must first pass remove, which needs the lock held here.
      if (oldest->state.compare_exchange_strong(expected, kEvicted)) {
        --open_;
        ::shutdown(oldest->fd, SHUT_RDWR);  // its thread wakes up and closes it
        return true;
      }
    }
    return false;
  }

  std::mutex lock_;
  std::list<Entry> entries_;
  size_t open_ = 0;
  size_t capacity_;
};

// The Date header, formatted once a second per thread: gmtime_r takes a
// process-wide lock that every connection thread would otherwise queue on.
std::string_view httpDate() {
  // The first call formats, as no current time is -1. The view returned points into this thread's
  // buffer, which a later call may overwrite.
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

bool waitReadable(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without limit. Less than a
    // millisecond left counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up counts as ready too, which is how the shutdown of an evicted connection ends this
    // wait.
    if (ready > 0) return true;
    // A signal only repeats the wait, with the time that is left.
    if (ready < 0 && errno != EINTR) return false;
  }
}

void writeAnswer(SocketStream& stream, const HttpResponse& answer, unsigned version,
                 bool keepAlive, std::chrono::milliseconds limit, boost::system::error_code& ec) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  // set replaces, so of two headers with the same name the last one stays; the date set next wins
  // over a handler's own.
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.set(http::field::date, httpDate());
  res.body() = answer.body;
  res.keep_alive(keepAlive);
  // Works out the length header from the body, so the body must be in place.
  res.prepare_payload();
  stream.setDeadline(std::chrono::steady_clock::now() + limit);
  http::write(stream, res, ec);
}

// Answers a request the server refuses before any handler sees it.
void refuse(SocketStream& stream, int status, const char* text, const ServerLimits& limits) {
  HttpResponse answer;
  writeError(answer, status, text);
  boost::system::error_code ignored;
  // 11 is HTTP/1.1. The write's result doesn't matter, as the caller closes the connection either
  // way.
  writeAnswer(stream, answer, 11, false, limits.writeTimeout, ignored);
}

void serveConnection(int fd, ConnectionTable& table, ConnectionTable::Handle entry,
                     const HttpHandler& handler, const ServerLimits& limits) {
  SocketStream stream(fd);
  // Outlives the single request: a read may bring in bytes of the next one, and they stay here for
  // the next round.
  boost::beast::flat_buffer buffer;
  while (true) {
    if (buffer.size() == 0) {  // nothing pipelined: wait for the next request
      if (!table.setIdle(entry)) break;
      bool readable = waitReadable(fd, limits.idleTimeout);
      // setBusy comes first, even after a timeout: once it succeeds, the connection can't be
      // evicted in the middle of a request.
      if (!table.setBusy(entry) || !readable) break;
    }

    // A parser takes one message only, hence a new one each round.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    boost::system::error_code ec;
    // One deadline for header and body together; a slow sender doesn't gain time with each piece.
    stream.setDeadline(std::chrono::steady_clock::now() + limits.requestTimeout);
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      refuse(stream, 431, "431 Request Header Fields Too Large", limits);
      break;
    }
    if (ec == http::error::body_limit) {
      refuse(stream, 413, "413 Request Entity Too Large", limits);
      break;
    }
    // Picks out the parser's own errors, meaning malformed input. A close between requests or in
    // the middle of one belongs to the same category but gets no answer.
    if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      refuse(stream, 400, "400 Bad Request", limits);
      break;
    }
    if (ec) break;  // closed, reset or timed out: nobody to answer

    const auto& req = parser.get();
    // Path, query and variables stay empty here; the router sets them.
    HttpRequest request{std::string(req.method_string()), std::string(req.target()), {}, {}, {}};
    HttpResponse answer;
    handler(request, answer);

    bool keepAlive = req.keep_alive();
    writeAnswer(stream, answer, req.version(), keepAlive, limits.writeTimeout, ec);
    if (ec || !keepAlive) break;
  }
  table.remove(entry);  // first: the table may shut the descriptor down until then
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Starts a detached thread with the given stack size.
bool startThread(size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // pthread_create passes on a single pointer, so the body moves to the heap. The new thread owns
  // it, or this function if no thread was started.
  auto* heap = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap;
  return rc == 0;
}

Result<tcp::acceptor> openListener(net::io_context& ioc, const std::string& port) {
  const std::string where = "listen tcp 0.0.0.0:" + port + ": ";
  // A number must be a port number: the resolver would wrap 99999 around.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return Error{where + "invalid port"};
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  // Only the host must be numeric; the port may be a service name such as "http".
  auto resolved = resolver.resolve("0.0.0.0", port, tcp::resolver::numeric_host |
                                                        tcp::resolver::passive, ec);
  if (ec || resolved.empty()) return Error{where + (ec ? ec.message() : "unknown port")};
  unsigned short portNumber = resolved.begin()->endpoint().port();

  // Each step runs only if those before it succeeded, so err keeps the first failure. The address
  // option must be set before bind to have an effect.
  auto listenOn = [&](tcp::endpoint endpoint, bool dualStack) -> Result<tcp::acceptor> {
    tcp::acceptor acceptor(ioc);
    boost::system::error_code err;
    acceptor.open(endpoint.protocol(), err);
    // Lets the one IPv6 socket take IPv4 clients too.
    if (!err && dualStack) acceptor.set_option(net::ip::v6_only(false), err);
    if (!err) acceptor.set_option(tcp::acceptor::reuse_address(true), err);
    if (!err) acceptor.bind(endpoint, err);
    if (!err) acceptor.listen(net::socket_base::max_listen_connections, err);
    if (err) return Error{where + err.message()};
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    return acceptor;
  };
  auto dual = listenOn(tcp::endpoint(net::ip::address_v6::any(), portNumber), true);
  if (dual) return dual;
  // Without IPv6, IPv4 alone will do; if this fails as well, its error is the one reported.
  return listenOn(tcp::endpoint(net::ip::address_v4::any(), portNumber), false);
}

}  // namespace

Status serveHttp(const std::string& port, const HttpHandler& handler, const ServerLimits& limits) {
  net::io_context ioc;
  auto acceptor = openListener(ioc, port);
  if (!acceptor) return acceptor.error();

  ConnectionTable table(limits.maxConnections);
  while (true) {
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    acceptor->accept(socket, ec);
    if (ec) {
      // Out of descriptors or memory: let connections end, then go on.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory) {
        // Without the pause, accept would fail again at once and the loop would spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // These concern one connection or one attempt, not the listener; other errors end the
      // server.
      if (ec == net::error::connection_aborted || ec == net::error::interrupted ||
          ec == net::error::try_again || ec.value() == EPROTO || ec.value() == EPERM)
        continue;
      return Error{"accept: " + ec.message()};
    }
    // From here the socket object no longer closes the descriptor; each path below has to.
    int fd = socket.release(ec);
    if (ec) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    ConnectionTable::Handle entry;
    // Full of busy connections: the client is closed without an answer.
    if (!table.admit(fd, &entry)) {
      ::close(fd);
      continue;
    }
    // The descriptor and entry are copied, because these loop variables end before the thread
    // does.
    bool started = startThread(limits.threadStackBytes, [fd, &table, entry, &handler, &limits] {
      serveConnection(fd, table, entry, handler, limits);
    });
    // No thread will clean up, so the entry and descriptor are given back here, in the same order
    // as in serveConnection.
    if (!started) {
      table.remove(entry);
      ::close(fd);
    }
  }
}
