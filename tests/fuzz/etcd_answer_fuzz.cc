// Any bytes as an answer of etcd's JSON gateway, read every way the etcd
// client reads one: never a throw, a crash or undefined behaviour; what is
// read is consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fleet/etcd_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)readRevisionAnswer(text, "etcd put");
  if (auto lease = readLeaseAnswer(text); lease && *lease == 0) std::abort();
  if (auto page = readRangeAnswer(text))
    for (const EtcdKeyValue& kv : page->kvs)
      if (kv.key.empty()) std::abort();
  if (auto message = readWatchMessage(text)) {
    if (message->canceled && !message->events.empty()) std::abort();
    for (const EtcdEvent& event : message->events)
      if (event.key.empty()) std::abort();
  }
  (void)base64Decode(text);
  return 0;
}
