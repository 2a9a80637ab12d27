#include "fleet/etcd_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fleet/etcd_answers.h"
#include "fleet/etcd_kv_grpc.h"
#include "http/socket_stream.h"
#include "http/tcp_connect.h"
#include "http/tls.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A page of a million short keys fits; more is not an answer of etcd's.
constexpr size_t kAnswerBytes = 256 * 1024 * 1024;
// How much of a watch's stream that has arrived is handed over at once.
constexpr size_t kBatchBytes = 16 * 1024 * 1024;

using Endpoint = EtcdEndpoint;

// A connected, non-blocking socket, within the deadline.
Result<int> connectTo(const Endpoint& e, Clock::time_point deadline) {
  auto fd = connectTcp(e.host, e.port, deadline);
  if (!fd) return Error{"etcd " + e.text + ": " + fd.error().text};
  // A watch is quiet for long stretches: keepalives find a peer that went
  // away (about 11 s).
  int one = 1, idle = 5, interval = 2, count = 3;
  ::setsockopt(*fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(*fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return *fd;
}

}  // namespace

Result<EtcdEndpoint> parseEtcdEndpoint(const std::string& url) {
  EtcdEndpoint e;
  e.text = url;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    e.tls = true;
  } else {
    return Error{"etcd endpoint " + url + ": not an http:// or https:// URL"};
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t colon = rest.rfind(':');
  if (rest.empty() || rest.find('/') != std::string::npos || colon == std::string::npos || colon + 1 == rest.size())
    return Error{"etcd endpoint " + url + ": want scheme://host:port"};
  e.host = rest.substr(0, colon);
  e.port = rest.substr(colon + 1);
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  return e;
}

Result<std::vector<EtcdEndpoint>> parseEtcdEndpoints(const std::vector<std::string>& urls) {
  std::vector<EtcdEndpoint> endpoints;
  for (const std::string& url : urls) {
    auto e = parseEtcdEndpoint(url);
    if (!e) return e.error();
    endpoints.push_back(*e);
  }
  if (endpoints.empty()) return Error{"no etcd endpoint"};
  return endpoints;
}

bool anyOverTls(const std::vector<EtcdEndpoint>& endpoints) {
  return std::any_of(endpoints.begin(), endpoints.end(), [](const EtcdEndpoint& e) { return e.tls; });
}

size_t startingEndpoint(size_t n) { return std::random_device{}() % n; }

Result<std::vector<std::string>> addressesOf(const std::vector<EtcdEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const EtcdEndpoint& e : endpoints) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found); rc != 0)
      return Error{"etcd " + e.text + ": " + ::gai_strerror(rc)};
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST];
      if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        out.push_back(text);
    }
    ::freeaddrinfo(found);
  }
  return out;
}

std::string prefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

using LinesHandler = std::function<bool(const std::vector<std::string_view>&)>;

struct EtcdClient::Impl {
  EtcdOptions options;
  std::vector<Endpoint> endpoints;
  std::unique_ptr<ssl::context> tls;
  std::atomic<size_t> preferred{0};  // the endpoint that answered last
  std::atomic<size_t> watching{0};   // the endpoint the watch is on, or tried last
  bool passOver = false;             // the next watch begins after `watching`
  std::unique_ptr<EtcdKvGrpc> kv;     // the calls other than the watch

  // One exchange on one endpoint: the answer's body handed over line by
  // line as it arrives (a watch), until onLine returns false or `stop`
  // says so.
  template <class Stream>
  Result<std::string> exchange(Stream& stream, SocketStream& socket, const Endpoint& e, const std::string& target,
                               const std::string& body, const LinesHandler& onLine,
                               const std::function<bool()>& stop, Clock::time_point deadline) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, e.host + ":" + e.port);
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    socket.setDeadline(deadline);
    http::write(stream, req, ec);
    if (ec) return Error{"etcd " + e.text + target + ": " + ec.message()};
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);
    std::string pending;
    size_t scanned = 0;  // of pending, known to hold no newline
    bool stopped = false, tooLong = false;
    auto onChunk = [&](std::uint64_t, std::string_view data, boost::system::error_code&) -> size_t {
      pending.append(data.data(), data.size());
      if (pending.size() > kAnswerBytes) stopped = tooLong = true;
      return data.size();
    };
    // Every whole line that has arrived, in one go: what queued up while the
    // last lines were handled is handled together.
    auto handLines = [&] {
      size_t begin = 0;
      std::vector<std::string_view> lines;
      for (size_t nl; (nl = pending.find('\n', std::max(begin, scanned))) != std::string::npos; begin = nl + 1)
        if (nl > begin) lines.emplace_back(pending.data() + begin, nl - begin);
      if (!lines.empty() && !onLine(lines)) stopped = true;
      pending.erase(0, begin);
      scanned = pending.size();
    };
    parser.on_chunk_body(onChunk);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return Error{"etcd " + e.text + target + ": " + ec.message()};
    if (parser.get().result_int() != 200)
      return Error{"etcd " + e.text + target + ": HTTP " + std::to_string(parser.get().result_int())};
    while (!stopped && !parser.is_done()) {
      // Short reads, so that stop is asked about once a second; everything
      // already received is parsed before the lines are handed over.
      socket.setDeadline(Clock::now() + std::chrono::seconds(1));
      http::read_some(stream, buffer, parser, ec);
      for (int more = 0; more < 256 && !ec && !tooLong && !parser.is_done() && pending.size() < kBatchBytes; ++more) {
        socket.setDeadline(Clock::now());
        http::read_some(stream, buffer, parser, ec);
        if (ec == net::error::timed_out) {
          ec = {};
          break;
        }
      }
      if (!tooLong) handLines();
      if (ec == net::error::timed_out) {
        ec = {};
        if (stop && stop()) break;
        continue;
      }
      if (ec) return Error{"etcd " + e.text + target + ": " + ec.message()};
    }
    if (tooLong) return Error{"etcd " + e.text + target + ": a message longer than " + std::to_string(kAnswerBytes) + " bytes"};
    return std::string();
  }

  // A connection to one endpoint, over TLS where it asks for it.
  struct Connection {
    size_t endpoint = 0;
    int fd = -1;
    std::unique_ptr<SocketStream> socket;
    std::unique_ptr<ssl::stream<SocketStream&>> tls;
    ~Connection() {
      tls.reset();
      socket.reset();
      if (fd >= 0) ::close(fd);
    }
  };
  Result<std::unique_ptr<Connection>> open(size_t at, Clock::time_point deadline) {
    const Endpoint& e = endpoints[at];
    auto fd = connectTo(e, deadline);
    if (!fd) return fd.error();
    auto connection = std::make_unique<Connection>();
    connection->endpoint = at;
    connection->fd = *fd;
    connection->socket = std::make_unique<SocketStream>(*fd);
    if (e.tls) {
      connection->tls = std::make_unique<ssl::stream<SocketStream&>>(*connection->socket, *tls);
      SSL_set_tlsext_host_name(connection->tls->native_handle(), e.host.c_str());
      SSL_set1_host(connection->tls->native_handle(), e.host.c_str());
      connection->socket->setDeadline(deadline);
      boost::system::error_code ec;
      connection->tls->handshake(ssl::stream_base::client, ec);
      if (ec) return Error{"etcd " + e.text + ": TLS: " + ec.message()};
    }
    return connection;
  }

  Result<std::string> exchangeOn(Connection& c, const std::string& target, const std::string& body,
                                 const LinesHandler& onLine, const std::function<bool()>& stop,
                                 Clock::time_point deadline) {
    const Endpoint& e = endpoints[c.endpoint];
    if (c.tls) return exchange(*c.tls, *c.socket, e, target, body, onLine, stop, deadline);
    return exchange(*c.socket, *c.socket, e, target, body, onLine, stop, deadline);
  }

  // The watch, on the endpoints in turn from the preferred one until one
  // takes it: a connection of its own, within the call's time (shared out
  // among the endpoints still to try). After a watch that failed once it
  // had begun, from the endpoint after its own: its member may be ending,
  // and still take a connection for a moment.
  Result<std::string> watch(const std::string& body, const LinesHandler& onLine, const std::function<bool()>& stop) {
    const std::string target = "/v3/watch";
    std::string failures;
    size_t first = std::exchange(passOver, false) ? (watching.load() + 1) % endpoints.size() : preferred.load();
    const auto callDeadline = Clock::now() + options.callTimeout;
    for (size_t i = 0; i < endpoints.size(); ++i) {
      size_t at = (first + i) % endpoints.size();
      watching = at;
      const auto deadline = Clock::now() + (callDeadline - Clock::now()) / static_cast<int>(endpoints.size() - i);
      auto opened = open(at, deadline);
      if (!opened) {
        failures += (failures.empty() ? "" : "; ") + opened.error().text;
        continue;
      }
      // The address reached is told of with the first lines etcd sent on
      // it, before they are handed over.
      std::string reached = options.reached ? peerAddress((*opened)->fd) : "";
      auto told = [&](const std::vector<std::string_view>& lines) {
        if (!reached.empty()) options.reached(endpoints[at].text, std::exchange(reached, std::string()));
        return onLine(lines);
      };
      // A watch that ends is no sign its member answers: one found behind
      // the others ends so. The calls keep to the member that answered
      // them last.
      auto answer = exchangeOn(**opened, target, body, told, stop, deadline);
      if (answer) return answer;
      // A watch that failed after it began is the caller's to restart.
      passOver = true;
      return Error{(failures.empty() ? "" : failures + "; ") + answer.error().text};
    }
    return Error{failures.empty() ? "no etcd endpoint" : failures};
  }
};

EtcdClient::EtcdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdClient::~EtcdClient() = default;

Result<std::unique_ptr<EtcdClient>> EtcdClient::create(const EtcdOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto endpoints = parseEtcdEndpoints(options.endpoints);
  if (!endpoints) return endpoints.error();
  impl->endpoints = std::move(*endpoints);
  impl->preferred = startingEndpoint(impl->endpoints.size());
  if (anyOverTls(impl->endpoints)) {
    auto context = makeClientContext(options.ca, options.certificate, options.key);
    if (!context) return prefixed("etcd ", context.error());
    impl->tls = std::move(*context);
  }
  auto kv = EtcdKvGrpc::create(options, impl->endpoints, impl->preferred);
  if (!kv) return kv.error();
  impl->kv = std::move(*kv);
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(impl)));
}

Result<std::vector<std::string>> EtcdClient::endpointAddresses() const { return addressesOf(impl_->endpoints); }

Result<std::int64_t> EtcdClient::put(const std::string& key, const std::string& value, std::int64_t lease) {
  return impl_->kv->put(key, value, lease);
}

Result<std::int64_t> EtcdClient::remove(const std::string& key) { return impl_->kv->removeKeys(key, nullptr); }

Result<std::int64_t> EtcdClient::removeRange(const std::string& key, const std::string& end) {
  return impl_->kv->removeKeys(key, &end);
}

Result<std::int64_t> EtcdClient::apply(const std::vector<Change>& changes, std::vector<bool>* changedEach) {
  return impl_->kv->apply({}, changes, changedEach);
}

Result<std::int64_t> EtcdClient::applyIf(const std::vector<Unchanged>& unchanged, const std::vector<Change>& changes) {
  return impl_->kv->apply(unchanged, changes);
}

Result<std::int64_t> EtcdClient::grantLease(std::int64_t seconds) { return impl_->kv->grantLease(seconds); }

Result<EtcdClient::Page> EtcdClient::range(const std::string& prefix, const std::string& from, std::int64_t limit,
                                          std::int64_t revision, bool small) {
  EtcdKvGrpc::RangeAsk ask;
  ask.key = from.empty() ? prefix : from;
  ask.end = prefixEnd(prefix);
  ask.limit = limit > 0 ? limit : 0;
  ask.revision = revision > 0 ? revision : 0;
  return impl_->kv->range(ask, small ? impl_->options.callTimeout : impl_->options.pageTimeout);
}

Result<EtcdClient::Page> EtcdClient::changedKeys(const std::string& prefix, std::int64_t after, std::int64_t upTo,
                                                std::int64_t limit) {
  EtcdKvGrpc::RangeAsk ask;
  ask.key = prefix;
  ask.end = prefixEnd(prefix);
  ask.keysOnly = true;
  ask.minMod = after + 1;
  ask.maxMod = upTo;
  ask.limit = limit > 0 ? limit : 0;
  // etcd looks through every key of the range for it (a second or more
  // for a million): the time of a page.
  return impl_->kv->range(ask, impl_->options.pageTimeout);
}

Result<EtcdClient::WatchEnd> EtcdClient::watch(const std::string& prefix, std::int64_t startRevision,
                                              const EventHandler& onEvents, const std::function<bool()>& stop) {
  json create{{"key", base64Encode(prefix)}, {"range_end", base64Encode(prefixEnd(prefix))}};
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  WatchEnd end;
  std::string failure;
  // The messages that arrived together are handed over as one batch.
  std::vector<EtcdEvent> events;
  Header last;
  auto onMessage = [&](std::string_view line) {
    auto message = readWatchMessage(line);
    if (!message) {
      failure = message.error().text;
      return false;
    }
    if (message->canceled) {
      end = message->end;
      if (!end.compacted) failure = message->cancelReason;
      return false;
    }
    for (EtcdEvent& event : message->events) events.push_back(std::move(event));
    if (message->header.revision != 0) last = message->header;  // else progress without a header
    return true;
  };
  auto onLine = [&](const std::vector<std::string_view>& lines) {
    events.clear();
    last = Header{};
    bool more = true;
    for (std::string_view line : lines) {
      more = onMessage(line);
      if (!more) break;
    }
    // What was read before a cancellation is handed over too.
    if (failure.empty() && (!events.empty() || last.revision != 0) && !onEvents(events, last)) return false;
    return more;
  };
  auto answer = impl_->watch(json{{"create_request", create}}.dump(), onLine, stop);
  if (!failure.empty()) return Error{failure};
  if (!answer) return answer.error();
  return end;
}

void EtcdClient::passOverWatched() { impl_->passOver = true; }

std::string EtcdClient::endpointInUse() const { return impl_->endpoints[impl_->watching.load()].text; }
