// What an HTTP handler sees: the request and a response to fill in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;  // exactly as sent
  std::string target;  // exactly as sent ("/addip/1.2.3.4?x=1")
  std::string path;    // decoded path, set by the router
  std::string query;   // raw query (after "?"), set by the router
  std::vector<std::pair<std::string, std::string>> vars;  // path variables, decoded
  std::string body;    // as received (decoded from chunks), within the server's limit
  std::string authorization;  // the Authorization header's value, "" when absent
  // Who is on the other end: the client's address ("192.0.2.1", "2001:db8::1";
  // IPv4-mapped IPv6 written as IPv4), and over TLS with a client
  // certificate, the certificate's subject (RFC 2253 form).
  std::string peer;
  std::string peerCertificate;
  std::string tokenName;  // the name of the token the request was let in with
  std::string route;      // the pattern of the route that serves it, set by the router

  // The path variable's value, or "" when there is none.
  std::string var(std::string_view name) const;
};

// Hands a streamed body's next piece to the client; false once the client
// is gone (the producer should then stop).
using BodyWriter = std::function<bool(std::string_view piece)>;

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is not `body` but what this produces, sent as it is
  // produced (chunked; to HTTP/1.0 clients, until the connection closes).
  // The head goes out with the first piece: until then the producer may
  // still change the answer, and one that writes nothing is sent whole.
  // A producer that fails after its first piece returns false: the
  // connection is then closed without ending the body, so that the client
  // sees it cut.
  std::function<bool(HttpResponse& answer, const BodyWriter& write)> stream;

  // Sets a header, replacing any earlier value of the same name.
  void setHeader(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

using HttpHandler = std::function<void(HttpRequest&, HttpResponse&)>;

// The plain-text error answer: sets "Content-Type" to
// "text/plain; charset=utf-8" and "X-Content-Type-Options" to "nosniff",
// the status, and the text followed by one line end as the body.
void writeError(HttpResponse& response, int status, std::string_view text);

// A compact JSON object with one member and a line end: {"NAME":"VALUE"}.
// Always valid JSON: control characters are escaped, and bytes that are
// not UTF-8 are replaced by U+FFFD.
std::string oneMemberJSON(std::string_view name, std::string_view value);

// 200 with {"success":"VALUE"}; the content type set earlier stays.
void answerSuccess(HttpResponse& response, std::string_view value);
// {"error":"VALUE"} through writeError, with the status.
void answerError(HttpResponse& response, int status, std::string_view value);
