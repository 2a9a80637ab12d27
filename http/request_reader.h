// Reads HTTP/1.1 requests from bytes as they arrive, holding no more of
// them than its limits allow.
//
// Beast's parser checks its header limit only against what is unparsed in
// one call, so a head sent in small pieces, or a chunked body whose chunk
// extensions or trailers never end, would grow without bound. Here the
// head and the trailers count against one head limit, each chunk's size
// line against a line limit of its own, and the framing of a chunk beyond
// its allowance (a few bytes more than the data it carries, so that a
// feed of many small chunks is read, and one of endless extensions is
// not) against the head limit too. The buffer itself is capped. A chunk
// whose size would take the body over its limit is refused as its size
// line is read, before any of its data is held.
//
// The parser adds a chunked body's trailer fields to the head's; they are
// read (within the head limit) and dropped, so that what the head said
// (who asks, with what credentials) is all that a request says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

struct RequestLimits {
  // The head, the trailers and the framing of chunks beyond their
  // allowance, of one request counted together.
  size_t headBytes = 8 * 1024;
  // The body, once decoded.
  size_t bodyBytes = 16 * 1024;
  // One chunk's size line, with its extensions and line end.
  size_t chunkLineBytes = 4 * 1024;
};

// What a chunk's framing (its size line, and the line end after its data)
// may be longer than its data without counting against the head limit.
inline constexpr size_t kChunkFramingAllowance = 8;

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
  RequestReader(const RequestReader&) = delete;  // the parser calls back into it
  RequestReader& operator=(const RequestReader&) = delete;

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
  void dropTrailers();
  bool pendingChunkLine() const;

  // Told of each chunk's size line as the parser reads it.
  struct ChunkSeen {
    RequestReader* reader;
    void operator()(std::uint64_t size, boost::beast::string_view, boost::system::error_code& ec) {
      reader->chunkSeen_ = true;
      reader->chunkSize_ = size;
      if (size > reader->bodyLimit_ - std::min(reader->bodyLimit_, reader->request().body().size()))
        ec = boost::beast::http::error::body_limit;
    }
  };

  RequestLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  ChunkSeen onChunk_{this};
  bool chunkSeen_ = false;     // in the last call of the parser
  std::uint64_t chunkSize_ = 0;
  size_t headFraming_ = 0;     // head and trailer bytes parsed for this request
  size_t chunkExcess_ = 0;     // chunk framing beyond its allowance, carried over
  size_t bodyLimit_ = 0;
  bool headSeen_ = false;
  std::vector<const void*> headFields_;  // of a chunked request, as its head had them
  Refusal refusal_{0, ""};
};
