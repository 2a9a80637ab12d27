// Reads HTTP/1.1 requests from bytes as they arrive, holding no more of
// them than its limits allow.
//
// Beast's parser checks its header limit only against what is unparsed in
// one call, so a head sent in small pieces, or a chunked body whose chunk
// extensions or trailers never end, would grow without bound. Here every
// byte that is not body (request line, fields, chunk lines, trailers)
// counts against one head limit, and the buffer itself is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

struct RequestLimits {
  // The head and all other framing of one request, counted together.
  size_t headBytes = 8 * 1024;
  // The body, once decoded.
  size_t bodyBytes = 16 * 1024;
};

class RequestReader {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  enum class Step {
    needMore,  // read more bytes (into prepare()), then advance() again
    head,      // the head is complete (reported once per request)
    done,      // the request is complete: request()
    refuse,    // answer refusal() and close the connection
  };
  struct Refusal {
    int status;
    const char* text;
  };

  explicit RequestReader(RequestLimits limits);

  // Starts on the next request; bytes already read for it are kept.
  void next();
  // A new body limit for the request whose head has just been reported.
  void setBodyLimit(size_t bytes);

  // Where to read into, and how much was read. prepare() is empty when
  // the buffer is full (advance() then refuses).
  boost::asio::mutable_buffer prepare();
  void commit(size_t n) { buffer_.commit(n); }

  Step advance();
  const Request& request() const { return parser_->get(); }
  Request& request() { return parser_->get(); }
  Refusal refusal() const { return refusal_; }
  // Of the request whose head has been reported.
  std::optional<std::uint64_t> contentLength() const {
    auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  bool chunked() const { return parser_->chunked(); }
  // Bytes read and not yet parsed (the start of a pipelined request, say).
  size_t buffered() const { return buffer_.size(); }
  // What this reader holds for the request: buffer and body.
  size_t heldBytes() const;

 private:
  Step refuse(int status, const char* text);
  bool lastChunkLineAlone() const;

  RequestLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  size_t framing_ = 0;  // non-body bytes parsed for this request
  size_t bodyLimit_ = 0;
  bool headSeen_ = false;
  Refusal refusal_{0, ""};
};
