/*
 * Sends HTTP/1.1 requests over one kept connection, plain or TLS, and reads each answer whole or
 * passes it to a sink. create() checks the options and builds the TLS context without connecting;
 * send() connects when there is no connection, then runs exchange() on the TLS or the plain
 * stream. The descriptor, streams and read buffer in Impl belong to one connection and are given
 * up together by drop(). Nothing here takes a lock, so calls of send() on one client must not
 * overlap.
 */
#include "http/http_client.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/socket_stream.h"
#include "http/tcp_connect.h"
#include "http/tls.h"

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

Result<HttpUrl> parseHttpUrl(const std::string& url) {
  HttpUrl u;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    u.port = "80";
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
    u.tls = true;
    u.port = "443";
  } else {
    return Error{"URL " + url + ": not an http:// or https:// URL"};
  }
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.base = rest.substr(slash);
  while (!u.base.empty() && u.base.back() == '/') u.base.pop_back();
  // The base must be a bare path because send() appends the request's target to it; after a "?" or
  // "#" that target would no longer be part of the path.
  if (authority.find('@') != std::string::npos || u.base.find_first_of("?#") != std::string::npos)
    return Error{"URL " + url + ": want scheme://host[:port][/path]"};
  // An IPv6 address has colons of its own, so the brackets mark where it ends: "[::1]:8080" gives
  // host "::1", stored without brackets, and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return Error{"URL " + url + ": unclosed ["};
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error{"URL " + url + ": want [address]:port"};
      u.port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Error{"URL " + url + ": no host"};
  // The order matters: at most five characters, all digits, are certain before std::stoi runs, so
  // it can neither throw nor overflow. "0" and "65536" are refused by the range checks.
  if (u.port.empty() || u.port.size() > 5 || u.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(u.port) == 0 || std::stoi(u.port) > 65535)
    return Error{"URL " + url + ": not a port number"};
  return u;
}

namespace {


// A connected, non-blocking socket, within the deadline.
Result<int> connectTo(const HttpUrl& u, Clock::time_point deadline) {
  auto fd = connectTcp(u.host, u.port, deadline);
  if (fd) return *fd;
  // Drops the nine characters of "connect: " so that the word is not said twice; an error of
  // another kind just gets the host in front.
  if (fd.error().text.rfind("connect: ", 0) == 0)
    return Error{"connect to " + u.host + " port " + u.port + ": " + fd.error().text.substr(9)};
  return Error{u.host + ": " + fd.error().text};
}

// 1xx answers before the final one (101 is final: a switch this client
// never asks for); more than this many are not a server's.
constexpr int kInterimAnswers = 8;
bool isInterim(int status) { return status >= 100 && status < 200 && status != 101; }

// Decides how the server's certificate is matched, by address or by name. The buffer has the size
// of an IPv6 address and so holds an IPv4 one too.
bool isAddressLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  HttpUrl url;
  std::unique_ptr<ssl::context> tls;
  // The kept connection.
  int fd = -1;
  std::unique_ptr<SocketStream> socket;
  // Holds a reference to *socket, so it must be destroyed before socket is replaced or reset.
  std::unique_ptr<ssl::stream<SocketStream&>> secure;
  // May hold bytes read beyond one answer, which belong to the next answer on the same connection;
  // it therefore lives here and not in exchange().
  boost::beast::flat_buffer buffer;

  ~Impl() { drop(); }

  // Takes the layers down from the top: the TLS stream, the socket stream it refers to, then the
  // descriptor. Calling it again does nothing, which send() relies on when exchange() has already
  // dropped the connection.
  void drop() {
    secure.reset();
    socket.reset();
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.clear();
  }

  // Expects no open connection, as fd is overwritten. After a failed handshake everything is
  // dropped again, so fd >= 0 between requests means a connection ready for use.
  Status connect(Clock::time_point deadline) {
    auto made = connectTo(url, deadline);
    if (!made) return made.error();
    fd = *made;
    socket = std::make_unique<SocketStream>(fd);
    socket->setDeadline(deadline);
    if (!url.tls) return {};
    secure = std::make_unique<ssl::stream<SocketStream&>>(*socket, *tls);
    SSL* s = secure->native_handle();
    // The TLS server name extension is for host names only, so an address is left out of it.
    if (!isAddressLiteral(url.host)) SSL_set_tlsext_host_name(s, url.host.c_str());
    // Ties certificate verification to this host and has to be set before the handshake: a valid
    // chain alone does not show that the certificate was issued for this server.
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (isAddressLiteral(url.host))
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
    boost::system::error_code ec;
    secure->handshake(ssl::stream_base::client, ec);
    if (ec) {
      std::string why = ec.message();
      // Read before drop(), which frees the SSL object s points to. A verification failure says
      // more than the handshake's general error.
      long verify = SSL_get_verify_result(s);
      if (verify != X509_V_OK) why = std::string("certificate: ") + X509_verify_cert_error_string(verify);
      drop();
      return Error{"TLS with " + url.host + " port " + url.port + ": " + why};
    }
    return {};
  }

  // Writes the request and reads one answer. *nothingRead turns false with the first complete
  // head, interim ones included, which tells send() that the request must not be repeated. An
  // answer that forbids keep-alive ends in drop(), which destroys the object behind stream, so
  // stream must not be used after it.
  template <class Stream>
  Result<HttpClientAnswer> exchange(Stream& stream, const http::request<http::string_body>& req, const BodySink& sink,
                                    bool* nothingRead) {
    boost::system::error_code ec;
    http::write(stream, req, ec);
    if (ec) return Error{"sending to " + url.host + " port " + url.port + ": " + ec.message()};
    HttpClientAnswer answer;
    // The request went out whole: from here on, a deadline that passes
    // leaves the server's outcome unknown.
    auto readFailed = [&](const boost::system::error_code& e) {
      Error error{"reading the answer of " + url.host + " port " + url.port + ": " + e.message()};
      if (e == boost::asio::error::timed_out) error.cause = kNoAnswerInTime;
      return error;
    };
    auto tooManyInterim = [&] {
      return Error{"answer of " + url.host + " port " + url.port + ": too many interim answers"};
    };
    if (!sink) {
      std::optional<http::response_parser<http::string_body>> parser;
      // Allows eight interim heads and a final one: 100, 103, 200 stops at the third pass, while a
      // ninth interim head ends the loop and is reported below. Each head needs a fresh parser,
      // since a parser takes a single message.
      for (int interim = 0; interim <= kInterimAnswers; ++interim) {
        parser.emplace();
        parser->body_limit(options.answerBytes);
        http::read_header(stream, buffer, *parser, ec);
        if (!ec) *nothingRead = false;
        if (ec || !isInterim(parser->get().result_int())) break;
      }
      if (!ec && isInterim(parser->get().result_int())) return tooManyInterim();
      // Goes on with the same parser, which already has the head. A body longer than answerBytes
      // ends in an error here.
      if (!ec) http::read(stream, buffer, *parser, ec);
      if (ec) return readFailed(ec);
      answer.status = parser->get().result_int();
      answer.contentType = std::string(parser->get()[http::field::content_type]);
      answer.body = std::move(parser->get().body());
      if (!parser->get().keep_alive()) drop();
      return answer;
    }
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (int interim = 0; interim <= kInterimAnswers; ++interim) {
      parser.emplace();
      // No limit: the body goes to the sink. (Beast 1.74 compares a length
      // with an unset limit as larger than it, so the limit is the largest.)
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(stream, buffer, *parser, ec);
      if (!ec) *nothingRead = false;
      if (ec || !isInterim(parser->get().result_int())) break;
    }
    if (ec) return readFailed(ec);
    if (isInterim(parser->get().result_int())) return tooManyInterim();
    answer.status = parser->get().result_int();
    answer.contentType = std::string(parser->get()[http::field::content_type]);
    char piece[64 * 1024];
    while (!parser->is_done()) {
      parser->get().body().data = piece;
      parser->get().body().size = sizeof piece;
      http::read(stream, buffer, *parser, ec);
      // need_buffer only means that piece is full while more of the body follows; the next pass
      // offers it again empty.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return readFailed(ec);
      // After the read, size is the room left in piece: 60000 of 65536 left means 5536 bytes
      // arrived.
      size_t got = sizeof piece - parser->get().body().size;
      if (got > 0 && !sink(answer.status, std::string_view(piece, got))) {
        drop();
        return Error{"answer of " + url.host + " port " + url.port + " not understood"};
      }
    }
    if (!parser->get().keep_alive()) drop();
    return answer;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HttpClient::~HttpClient() = default;

const HttpUrl& HttpClient::url() const { return impl_->url; }

Result<std::unique_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto url = parseHttpUrl(options.url);
  if (!url) return url.error();
  impl->url = *url;
  if (!options.certificate.empty() != !options.key.empty())
    return Error{"a client certificate needs its key, and a key its certificate"};
  if (url->tls) {
    auto context = makeClientContext(options.ca, options.certificate, options.key);
    if (!context) return context.error();
    impl->tls = std::move(*context);
  } else if (!options.ca.empty() || !options.certificate.empty()) {
    return Error{"a CA or client certificate needs an https:// URL"};
  }
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpClientAnswer> HttpClient::send(const std::string& method, const std::string& target,
                                          const Headers& headers, const std::string& body, const BodySink& sink,
                                          std::optional<std::chrono::milliseconds> timeout) {
  Impl& c = *impl_;
  // One deadline covers connecting, the handshake and both attempts, so a retry does not extend
  // the time.
  const auto deadline = Clock::now() + timeout.value_or(c.options.timeout);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(c.url.base + target);
  req.version(11);
  const bool v6 = c.url.host.find(':') != std::string::npos;
  // An IPv6 host gets its brackets back: "::1" with port "8080" becomes "[::1]:8080". The caller's
  // headers are set afterwards and replace one of the same name.
  req.set(http::field::host, (v6 ? "[" + c.url.host + "]" : c.url.host) + ":" + c.url.port);
  for (const auto& [name, value] : headers) req.set(name, value);
  // A POST with an empty body still goes through prepare_payload(), which then states a length of
  // 0.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  // A kept connection the server has closed since is made anew, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = c.fd >= 0;
    if (!reused) {
      if (auto made = c.connect(deadline); !made) return made.error();
    }
    // A kept socket still carries the deadline of its previous request.
    c.socket->setDeadline(deadline);
    bool nothingRead = true;
    auto answer = c.secure ? c.exchange(*c.secure, req, sink, &nothingRead) : c.exchange(*c.socket, req, sink, &nothingRead);
    if (answer) return answer;
    c.drop();
    // Only a kept connection that failed before a complete head is tried again, so a sink never
    // gets the start of a body twice. After drop() the second attempt connects anew, reused is
    // false, and its result is final.
    if (!(reused && nothingRead) || Clock::now() >= deadline) return answer.error();
  }
  return Error{"no answer from " + c.url.host + " port " + c.url.port};
}
