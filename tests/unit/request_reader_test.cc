// Requests arriving whole and in small pieces. Built with the parser's
// assertions compiled in, as they are in builds without NDEBUG.
#include "http/request_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds `bytes` in pieces of `piece` bytes; returns the body of each
// request completed, then "refused NNN" if the reader refused.
std::vector<std::string> feed(const std::string& bytes, size_t piece, RequestLimits limits = {512, 1024}) {
  RequestReader reader(limits);
  std::vector<std::string> seen;
  size_t at = 0;
  // The cap on steps ends the test with a wrong result, instead of a hang, if the reader stops
  // making progress.
  for (int steps = 0; steps < 100000; ++steps) {
    // The reader is asked first and given bytes only when it wants them, so a pipelined request
    // already in its buffer is finished before more is copied in.
    auto step = reader.advance();
    if (step == RequestReader::Step::refuse) {
      seen.push_back("refused " + std::to_string(reader.refusal().status));
      break;
    }
    if (step == RequestReader::Step::done) {
      // The body is taken before next(), which moves the reader on to the following request.
      seen.push_back(reader.request().body());
      reader.next();
      continue;
    }
    if (step == RequestReader::Step::head) continue;
    // Only a reader that needs more gets here. When the bytes run out, an unfinished request
    // leaves no entry, so an endless extension or trailer that was not refused would give an empty
    // list and fail its case.
    if (at == bytes.size()) break;
    auto room = reader.prepare();
    // The piece size is only an upper bound: the room offered or the bytes left may be smaller.
    // commit must be told the number really copied.
    size_t n = std::min({piece, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.commit(n);
    at += n;
  }
  return seen;
}

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestReader, ReadsTheSameRequestsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> bodies;
  };
  // Chunk data has to be counted, not searched: in the case that looks like a last chunk, the 4
  // bytes are 0, CR, LF and X, and a search for a zero size line would end the body there.
  // Extensions such as e=1 are left out of the body, and a pipelined pair gives two entries.
  const std::vector<Case> cases = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {""}},
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {"abc"}},
      {"chunks", kChunkedHead + "3\r\nabc\r\n2;e=1\r\nde\r\n0\r\n\r\n", {"abcde"}},
      {"only the last chunk", kChunkedHead + "0\r\n\r\n", {""}},
      {"only the last chunk, a trailer", kChunkedHead + "0\r\nX-T: b\r\n\r\n", {""}},
      {"last chunk with zeros", kChunkedHead + "000\r\nX-T: b\r\n\r\n", {""}},
      {"chunk data that looks like a last chunk", kChunkedHead + "4\r\n0\r\nX\r\n0\r\n\r\n", {"0\r\nX"}},
      {"pipelined", kChunkedHead + "0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", {"", ""}},
  };
  // Pieces of one byte split every CR from its LF and every size from its data; 4096 bytes hold
  // any of these cases whole.
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096)})
      EXPECT_EQ(feed(c.bytes, piece), c.bodies) << c.name << ", pieces of " << piece;
}

TEST(RequestReader, RefusesWhatExceedsItsLimitsInAnyPieces) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;
  };
  // feed's default limits apply: 512 bytes for a head or trailer, 1024 for a body. 401 in hex is
  // 1025, one too many. After a chunk of 200 (512 bytes) there is room for 512 more, so 201 (513)
  // is refused. The largest 64-bit size must be refused too, though adding it to a count of bytes
  // read could wrap. Zeros before a size do not change its value or its answer.
  const std::vector<Case> cases = {
      {"long head", "GET / HTTP/1.1\r\nX: " + std::string(600, 'a') + "\r\n\r\n", "refused 431"},
      {"endless chunk extension", kChunkedHead + "1;e=" + std::string(600, 'a'), "refused 431"},
      {"endless trailer", kChunkedHead + "0\r\nX-T: " + std::string(600, 'b'), "refused 431"},
      {"large declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 6148914691236517204\r\n\r\n",
       "refused 413"},
      {"large body", kChunkedHead + "500\r\n" + std::string(0x500, 'c') + "\r\n0\r\n\r\n", "refused 413"},
      // Refused as the size line is read: none of the data need be sent.
      {"a chunk larger than the body's limit", kChunkedHead + "401\r\n", "refused 413"},
      {"a chunk larger than the room the others left",
       kChunkedHead + "200\r\n" + std::string(0x200, 'c') + "\r\n201\r\n", "refused 413"},
      {"a chunk as large as the size can say", kChunkedHead + "ffffffffffffffff\r\n", "refused 413"},
      {"a chunk size with zeros before it", kChunkedHead + "0000000000000000000000401\r\n", "refused 413"},
      {"not HTTP", "\x01\x02 nonsense\r\n\r\n", "refused 400"},
  };
  // The refusal must be the only entry: no body may come out before it.
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)})
      EXPECT_EQ(feed(c.bytes, piece), std::vector<std::string>{c.refusal}) << c.name << ", pieces of " << piece;
}

// Many chunks: their framing is bounded chunk by chunk, not in total, so
// a feed sent as it is produced (a chunk a line) is read whole.
TEST(RequestReader, BoundsTheFramingOfEachChunk) {
  auto repeated = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    RequestLimits limits;
    std::vector<std::string> want;
  };
  // The third limit is for one chunk's size line: 1;e= and 70 letters make 74 bytes, over 64 but
  // far below the head's 512.
  const RequestLimits roomy{512, 4096, 64};
  // A thousand one-byte chunks carry 5 bytes of framing each, 5000 in all, and still pass a head
  // limit of 512. Extensions do add up: each 1;e=aaaaaa line is only 10 bytes, yet 200 of them are
  // refused. The cases with 800 in hex (2048 bytes) of data first show that the limits do not
  // loosen as a body grows.
  const std::vector<Case> cases = {
      {"a chunk a line", kChunkedHead + repeated("8\r\n1.2.3.4\n\r\n", 400) + "0\r\n\r\n", roomy,
       {repeated("1.2.3.4\n", 400)}},
      {"a byte a chunk", kChunkedHead + repeated("1\r\nx\r\n", 1000) + "0\r\nX-T: b\r\n\r\n", roomy,
       {std::string(1000, 'x')}},
      {"a size line over its limit", kChunkedHead + "1;e=" + std::string(70, 'a') + "\r\nx\r\n0\r\n\r\n", roomy,
       {"refused 431"}},
      {"a size line over its limit after much data",
       kChunkedHead + "800\r\n" + std::string(0x800, 'd') + "\r\n1;e=" + std::string(70, 'a') + "\r\nx\r\n0\r\n\r\n",
       roomy, {"refused 431"}},
      {"every chunk's extensions beyond its allowance", kChunkedHead + repeated("1;e=aaaaaa\r\nx\r\n", 200), roomy,
       {"refused 431"}},
      {"trailers after much data", kChunkedHead + "800\r\n" + std::string(0x800, 'd') + "\r\n0\r\nX-T: " +
                                       std::string(600, 'b') + "\r\n\r\n",
       roomy, {"refused 431"}},
  };
  // A chunk of the first case is 13 bytes long, so pieces of 3 and 7 drift against it and cut it
  // at every position in turn.
  for (const auto& c : cases)
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(4096)})
      EXPECT_EQ(feed(c.bytes, piece, c.limits), c.want) << c.name << ", pieces of " << piece;
}

// A chunked body's trailers say nothing about the request: only the
// head's fields are kept, whatever the trailers repeat or add.
TEST(RequestReader, DropsTrailerFields) {
  // This stops right after the last chunk's size line, so that each case's trailers, and then the
  // blank line that ends them, can be appended.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  const std::string kept = "Host: x|Authorization: Bearer a|Transfer-Encoding: chunked|";
  struct Case {
    const char* name;
    std::string trailers;
  };
  const std::vector<Case> cases = {
      {"none", ""},
      {"a second Authorization", "Authorization: Bearer b\r\n"},
      {"a second Host", "Host: y\r\n"},
      {"fields of their own", "X-T: 1\r\nExpect: 100-continue\r\nConnection: close\r\n"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(4096)}) {
      RequestReader reader(RequestLimits{512, 1024});
      const std::string bytes = head + c.trailers + "\r\nGET / HTTP/1.1\r\nHost: z\r\nX-A: 1\r\n\r\n";
      size_t at = 0;
      std::string fields;
      for (int steps = 0; steps < 10000 && fields.empty(); ++steps) {
        auto step = reader.advance();
        ASSERT_NE(step, RequestReader::Step::refuse) << c.name;
        if (step == RequestReader::Step::done) {
          for (const auto& field : reader.request())
            fields += std::string(field.name_string()) + ": " + std::string(field.value()) + "|";
          // HTTP/1.1 keeps the connection unless told otherwise, so a Connection: close among the
          // trailers must not count.
          EXPECT_TRUE(reader.request().keep_alive()) << c.name;
          EXPECT_EQ(reader.request().body(), "abc") << c.name;
          break;
        }
        if (step != RequestReader::Step::needMore) continue;
        // Wanting more after all bytes were given would mean that the end of the trailers was
        // missed.
        ASSERT_LT(at, bytes.size()) << c.name;
        auto room = reader.prepare();
        size_t n = std::min({piece, room.size(), bytes.size() - at});
        std::memcpy(room.data(), bytes.data() + at, n);
        reader.commit(n);
        at += n;
      }
      EXPECT_EQ(fields, kept) << c.name << ", pieces of " << piece;
      // The request after it, without a body, keeps all of its fields.
      reader.next();
      // With large pieces the second request is already in the reader's buffer, so advance comes
      // before any copying here too; with pieces of one byte it is still to be fed.
      for (auto step = reader.advance(); step != RequestReader::Step::done; step = reader.advance()) {
        ASSERT_NE(step, RequestReader::Step::refuse) << c.name;
        if (step != RequestReader::Step::needMore) continue;
        ASSERT_LT(at, bytes.size()) << c.name;
        auto room = reader.prepare();
        size_t n = std::min({room.size(), bytes.size() - at});
        std::memcpy(room.data(), bytes.data() + at, n);
        reader.commit(n);
        at += n;
      }
      // z, and neither x nor the trailer's y, shows that nothing of the first request is carried
      // over and that dropping fields ended with its trailers.
      EXPECT_EQ(reader.request()[boost::beast::http::field::host], "z") << c.name;
      EXPECT_EQ(reader.request()["X-A"], "1") << c.name;
    }
  }
}

}  // namespace
