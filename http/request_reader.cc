#include "http/request_reader.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;

namespace {
// Reads are this large at most; the buffer never holds more than one head
// (which must be whole in it to be parsed) plus one read.
constexpr size_t kReadBytes = 4096;
}  // namespace

RequestReader::RequestReader(RequestLimits limits)
    : limits_(limits), buffer_(limits.headBytes + kReadBytes) {
  next();
}

void RequestReader::next() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headBytes));
  // The parser checks a declared length against its limit before the head
  // is reported, when the limit for this request may not be known yet: the
  // reader checks the body itself (and the server the declared length).
  // (Not boost::none: Beast 1.74 compares a declared length against an
  // empty limit as if the limit were smaller.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  parser_->on_chunk_header(onChunk_);
  bodyLimit_ = limits_.bodyBytes;
  headFraming_ = 0;
  chunkExcess_ = 0;
  headSeen_ = false;
  headFields_.clear();
}

void RequestReader::setBodyLimit(size_t bytes) { bodyLimit_ = bytes; }

boost::asio::mutable_buffer RequestReader::prepare() {
  size_t room = buffer_.max_size() - buffer_.size();
  return room == 0 ? boost::asio::mutable_buffer() : buffer_.prepare(std::min(room, kReadBytes));
}

size_t RequestReader::heldBytes() const { return buffer_.capacity() + request().body().capacity(); }

RequestReader::Step RequestReader::refuse(int status, const char* text) {
  refusal_ = {status, text};
  return Step::refuse;
}

// Beast 1.74's parser asserts (an abort wherever assertions are compiled
// in) when a body's first chunk is the last one, "0" CRLF with nothing
// else, and it resumes on exactly one more byte. That byte cannot end the
// request (it ends with CRLF after the last chunk line), so wait for
// another: whatever the parser was doing, it loses nothing by waiting.
bool RequestReader::lastChunkLineAlone() const {
  if (!parser_->is_header_done() || !parser_->chunked() || buffer_.size() != 4) return false;
  auto bytes = static_cast<const char*>(buffer_.data().data());
  return std::string_view(bytes, 3) == "0\r\n";
}

// Whether the bytes waiting after a chunk are a size line still arriving
// (the line end after the chunk's data, then no line end yet), rather than
// a last chunk whose trailers are.
bool RequestReader::pendingChunkLine() const {
  std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  size_t from = bytes.substr(0, 2) == "\r\n" ? 2 : 0;
  return bytes.find('\n', from) == std::string_view::npos;
}

void RequestReader::dropTrailers() {
  Request& req = request();
  if (!parser_->chunked() || static_cast<size_t>(std::distance(req.begin(), req.end())) == headFields_.size())
    return;
  std::sort(headFields_.begin(), headFields_.end());
  for (auto field = req.begin(); field != req.end();) {
    if (std::binary_search(headFields_.begin(), headFields_.end(), static_cast<const void*>(&*field)))
      ++field;
    else
      field = req.erase(field);
  }
  headFields_.clear();
}

RequestReader::Step RequestReader::advance() {
  while (true) {
    if (parser_->is_header_done() && !headSeen_) {
      headSeen_ = true;
      if (parser_->chunked())
        for (const auto& field : request()) headFields_.push_back(&field);
      return Step::head;
    }
    if (parser_->is_done()) {
      dropTrailers();
      return Step::done;
    }
    // The parser reserves room for a declared length as the body starts,
    // so a length over the limit is refused before that (whoever was told
    // of the head has usually refused it already).
    if (headSeen_ && parser_->content_length().value_or(0) > bodyLimit_)
      return refuse(413, "413 Request Entity Too Large");
    if (buffer_.size() == 0 || lastChunkLineAlone()) return Step::needMore;
    boost::system::error_code ec;
    const bool inBody = parser_->is_header_done();
    size_t bodyBefore = request().body().size();
    chunkSeen_ = false;
    // Not eager: each call parses one element (the head, a chunk's size
    // line, a piece of data, or the last chunk with its trailers).
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    size_t bodyGot = request().body().size() - bodyBefore;
    size_t framing = used - std::min(used, bodyGot);
    if (inBody && chunkSeen_ && chunkSize_ > 0) {
      // One chunk's size line, after the line end of the data before it.
      if (framing > limits_.chunkLineBytes + 2) return refuse(431, "431 Request Header Fields Too Large");
      size_t due = chunkExcess_ + framing;
      size_t allowed = chunkSize_ >= std::numeric_limits<size_t>::max() - kChunkFramingAllowance
                           ? std::numeric_limits<size_t>::max()
                           : kChunkFramingAllowance + static_cast<size_t>(chunkSize_);
      chunkExcess_ = due > allowed ? due - allowed : 0;
    } else {
      headFraming_ += framing;
    }

    if (ec == http::error::header_limit) return refuse(431, "431 Request Header Fields Too Large");
    if (ec == http::error::body_limit || request().body().size() > bodyLimit_)
      return refuse(413, "413 Request Entity Too Large");
    if (ec && ec != http::error::need_more) return refuse(400, "400 Bad Request");
    // An element that is not yet whole (a head, a chunk line, trailers)
    // counts with what has been parsed.
    size_t waiting = ec == http::error::need_more ? buffer_.size() : 0;
    size_t counted = headFraming_ + chunkExcess_ + waiting;
    if (waiting > 0 && inBody && parser_->chunked() && pendingChunkLine()) {
      if (waiting > limits_.chunkLineBytes + 2) return refuse(431, "431 Request Header Fields Too Large");
      counted = headFraming_ + chunkExcess_ + (waiting > kChunkFramingAllowance ? waiting - kChunkFramingAllowance : 0);
    }
    if (counted > limits_.headBytes) return refuse(431, "431 Request Header Fields Too Large");
    if (ec == http::error::need_more) return Step::needMore;
  }
}
