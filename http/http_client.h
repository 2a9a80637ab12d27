// A small synchronous HTTP/1.1 client over TCP or TLS (Beast, Asio SSL):
// one kept-alive connection to one base URL, a time limit on every
// request, answers read whole up to a limit or handed over piece by piece.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

struct HttpClientOptions {
  std::string url;          // "http://host:port[/base]" or "https://..."
  std::string ca;           // PEM CA file to verify the server by; "" for the system's store
  std::string certificate;  // PEM client certificate chain and its key ("" for none)
  std::string key;
  std::chrono::milliseconds timeout{30000};  // for each request, connecting included
  size_t answerBytes = 16 * 1024 * 1024;     // the longest answer body read whole
};

// Error::cause of a request that was sent whole but whose answer did not
// come (whole) within the time limit: the server may have acted on it.
inline constexpr std::string_view kNoAnswerInTime = "no answer in time";

struct HttpClientAnswer {
  int status = 0;
  std::string contentType;
  std::string body;  // empty when the body was handed over
};

// Parts of a URL the client takes.
struct HttpUrl {
  bool tls = false;
  std::string host, port, base;  // base: a path prefix without the trailing "/"
};
Result<HttpUrl> parseHttpUrl(const std::string& url);

class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Hands over the body as it arrives, with the answer's status; false
  // stops reading (an error).
  using BodySink = std::function<bool(int status, std::string_view data)>;

  // Fails when the URL cannot be used or a TLS file cannot be read.
  static Result<std::unique_ptr<HttpClient>> create(const HttpClientOptions& options);
  ~HttpClient();

  // One request on the kept connection (made anew when there is none, or
  // once more when a kept one turns out closed before any answer). An
  // error is a failure to reach the server or to read its answer. Interim
  // answers (100 Continue, ...) are read past. timeout: this request's
  // limit instead of the options' one.
  Result<HttpClientAnswer> send(const std::string& method, const std::string& target, const Headers& headers,
                                const std::string& body, const BodySink& sink = {},
                                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  const HttpUrl& url() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
