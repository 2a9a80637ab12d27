// Bytes arriving in pieces of any size through the request reader: it
// never holds more than its limits allow, never parses more framing than
// the head limit, and every request it completes fits the limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const RequestLimits limits{512, 1024};
  RequestReader reader(limits);
  // The first byte chooses the piece size, so that both whole and
  // byte-by-byte deliveries are tried.
  const size_t piece = data[0] % 17 + 1;
  size_t at = 1;
  for (int steps = 0; steps < 100000; ++steps) {
    auto step = reader.advance();
    // The body never grows past its limit, not even for a moment.
    if (reader.request().body().size() > limits.bodyBytes) std::abort();
    if (step == RequestReader::Step::refuse) {
      int s = reader.refusal().status;
      if (s != 400 && s != 413 && s != 431) std::abort();
      break;
    }
    if (step == RequestReader::Step::done) {
      if (reader.request().body().size() > limits.bodyBytes) std::abort();
      reader.next();
      continue;
    }
    if (step == RequestReader::Step::head) continue;
    if (at >= size) break;
    auto room = reader.prepare();
    if (room.size() == 0) std::abort();  // a full buffer must have been refused
    size_t n = std::min({piece, room.size(), size - at});
    std::memcpy(room.data(), data + at, n);
    reader.commit(n);
    at += n;
    if (reader.buffered() > limits.headBytes + 4096) std::abort();
  }
  return 0;
}
