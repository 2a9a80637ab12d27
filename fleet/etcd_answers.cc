/*
 * Turns the JSON text etcd sends back into typed results, and converts keys and values to and from
 * base64. Each reader first passes its text through parsed, which settles whether it is an object
 * and whether it reports an error, and then picks members out with the small lookup helpers. Those
 * give a default for what is absent, so a reader has to test for itself wherever a default would
 * hide a broken answer. Nothing is kept between calls, and the results own their strings.
 * EtcdClient::watch uses both directions: it encodes its prefix for the request and reads each
 * line of the stream with readWatchMessage.
 */
#include "fleet/etcd_answers.h"

#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

using json = nlohmann::json;

namespace {

// Reads a signed 64-bit number given either as decimal text or as a JSON integer. 0 stands for
// absent, malformed and out of range alike, so a caller that must tell these from a real 0 has to
// check further.
std::int64_t number(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    // Not std::stoll: an answer must not throw.
    const std::string& text = it->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be the number: "12" gives 12, while "12x" leaves end at the x and gives
    // 0.
    return errno == 0 && !text.empty() && *end == '\0' ? value : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// etcd's IDs are unsigned 64-bit numbers, as decimal text.
std::uint64_t unsignedNumber(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // strtoull accepts a sign and would turn "-1" into 18446744073709551615, hence digits only.
    // That largest value has 20 digits; a larger number of 20 digits is caught by errno below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) return 0;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 ? value : 0;
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

// etcd's answers are read without throwing and without undefined
// behaviour, whatever their shape: a member of the wrong type reads as
// absent.
const json& member(const json& j, const char* name) {
  // Static because a reference to it is returned. Being null, it can be passed to these helpers
  // again, so lookups chain through a missing parent without a check at each step.
  static const json absent;
  if (!j.is_object()) return absent;
  auto it = j.find(name);
  return it == j.end() ? absent : *it;
}

std::string textOf(const json& j, const char* name, const std::string& otherwise = "") {
  const json& m = member(j, name);
  return m.is_string() ? m.get<std::string>() : otherwise;
}

bool flagOf(const json& j, const char* name) {
  const json& m = member(j, name);
  return m.is_boolean() && m.get<bool>();
}

// The member's elements that are objects (none when it is no array).
std::vector<const json*> objectsIn(const json& j, const char* name) {
  std::vector<const json*> out;
  const json& m = member(j, name);
  if (!m.is_array()) return out;
  for (const json& element : m)
    if (element.is_object()) out.push_back(&element);
  return out;
}

Result<json> parsed(const std::string& text, const std::string& where) {
  auto j = json::parse(text, nullptr, false);
  // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
  // tested before any lookup.
  if (j.is_discarded() || !j.is_object()) return Error{where + ": not a JSON object"};
  if (j.contains("error") || (j.contains("code") && j.contains("message"))) {
    // {"error":"..."}, or the gateway's {"error":{"message":...}}, or
    // {"code":N,"message":"..."}.
    std::string why = textOf(j, "message", textOf(j, "error", textOf(member(j, "error"), "message", "error")));
    return Error{where + ": " + why};
  }
  return j;
}

}  // namespace

Result<std::int64_t> readRevisionAnswer(const std::string& text, const std::string& where) {
  auto j = parsed(text, where);
  if (!j) return j.error();
  return number(member(*j, "header"), "revision");
}

Result<EtcdTxnAnswer> readTxnAnswer(const std::string& text) {
  auto j = parsed(text, "etcd txn");
  if (!j) return j.error();
  // "succeeded" is left out when false.
  return EtcdTxnAnswer{number(member(*j, "header"), "revision"), flagOf(*j, "succeeded")};
}

Result<std::int64_t> readLeaseAnswer(const std::string& text) {
  auto j = parsed(text, "etcd lease");
  if (!j) return j.error();
  std::int64_t id = number(*j, "ID");
  // 0 is what number gives for a missing or unreadable ID, and put takes lease 0 as no lease, so
  // passing it on would leave keys without an expiry.
  if (id == 0) return Error{"etcd lease: no ID in the answer"};
  return id;
}

Result<EtcdPage> readRangeAnswer(const std::string& text) {
  auto j = parsed(text, "etcd range");
  if (!j) return j.error();
  EtcdPage page;
  page.revision = number(member(*j, "header"), "revision");
  page.clusterId = unsignedNumber(member(*j, "header"), "cluster_id");
  // Absent is fine and means false. A wrong type is refused here because flagOf would read it as
  // false, and a reader of pages would stop early with part of the keys.
  if (!member(*j, "more").is_null() && !member(*j, "more").is_boolean()) return Error{"etcd range: more is not true or false"};
  page.more = flagOf(*j, "more");
  if (!member(*j, "kvs").is_null() && !member(*j, "kvs").is_array()) return Error{"etcd range: kvs is not a list"};
  for (const json* kv : objectsIn(*j, "kvs")) {
    EtcdKeyValue item;
    auto key = base64Decode(textOf(*kv, "key"));
    auto value = base64Decode(textOf(*kv, "value"));
    // A missing key or value reads as "", which decodes to empty bytes. That is a valid value but
    // not a valid key, so emptiness is tested for the key alone.
    if (!key || !value || key->empty()) return Error{"etcd range: a key or value is not base64"};
    item.key = std::move(*key);
    item.value = std::move(*value);
    item.modRevision = number(*kv, "mod_revision");
    item.lease = number(*kv, "lease");
    page.kvs.push_back(std::move(item));
  }
  // With three entries of which one is a number, objectsIn yields two and the sizes differ. An
  // absent kvs is null, whose size is 0, and so matches an empty page.
  if (page.kvs.size() != member(*j, "kvs").size()) return Error{"etcd range: an entry of kvs is not an object"};
  return page;
}

Result<EtcdWatchMessage> readWatchMessage(std::string_view line) {
  auto j = parsed(std::string(line), "etcd watch");
  if (!j) return j.error();
  const json& result = member(*j, "result");
  if (!result.is_object()) return Error{"etcd watch: a message without a result"};
  EtcdWatchMessage message;
  // A cancellation returns before events and header are looked at, so both stay empty in the
  // message. A positive compact_revision marks the end as compacted, which EtcdClient::watch
  // returns as a normal end; otherwise it reports cancelReason as an error.
  if (flagOf(result, "canceled")) {
    message.canceled = true;
    message.end.compactRevision = number(result, "compact_revision");
    message.end.compacted = message.end.compactRevision > 0;
    message.cancelReason = "etcd watch canceled: " + textOf(result, "cancel_reason", "no reason");
    return message;
  }
  const auto list = objectsIn(result, "events");
  // A message without events passes as an empty list, since it may carry just a header to show
  // progress.
  if (list.size() != member(result, "events").size()) return Error{"etcd watch: an event is not an object"};
  for (const json* ev : list) {
    EtcdEvent event;
    // The JSON form leaves out an enum's default value, so an event without a type is a put.
    event.deleted = textOf(*ev, "type", "PUT") == "DELETE";
    const json& kv = member(*ev, "kv");
    auto key = base64Decode(textOf(kv, "key"));
    auto value = base64Decode(textOf(kv, "value"));
    if (!key || !value || key->empty())
      return Error{"etcd watch: an event without a key, or a key or value not base64"};
    event.key = std::move(*key);
    event.value = std::move(*value);
    event.modRevision = number(kv, "mod_revision");
    message.events.push_back(std::move(event));
  }
  message.header = EtcdWatch::Header{number(member(result, "header"), "revision"),
                                     unsignedNumber(member(result, "header"), "cluster_id")};
  return message;
}

std::string base64Encode(const std::string& bytes) {
  // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return Error{"base64: length not a multiple of 4"};
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error{"base64: not base64"};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off again: "TQ==" gives
  // n = 3 with two padding characters, leaving the single byte "M".
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

