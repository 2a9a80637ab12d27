// Reading the answers of etcd's JSON gateway. An answer of any shape is
// read without throwing and without undefined behaviour: a member of the
// wrong type reads as absent, or as a failed call where it matters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/etcd_watch.h"
#include "util/result.h"

struct EtcdKeyValue {
  std::string key, value;
  std::int64_t modRevision = 0;
  std::int64_t lease = 0;
};

// One page of a range.
struct EtcdPage {
  std::vector<EtcdKeyValue> kvs;
  bool more = false;
  std::int64_t revision = 0;
  std::uint64_t clusterId = 0;  // of the cluster that answered
};

// The header's revision of a put, delete or transaction; `where` names
// the call in errors ("etcd put").
Result<std::int64_t> readRevisionAnswer(const std::string& text, const std::string& where);
// A transaction's revision, and whether its compares held (its success
// branch applied).
struct EtcdTxnAnswer {
  std::int64_t revision = 0;
  bool succeeded = false;
};
Result<EtcdTxnAnswer> readTxnAnswer(const std::string& text);
// A granted lease's ID.
Result<std::int64_t> readLeaseAnswer(const std::string& text);
Result<EtcdPage> readRangeAnswer(const std::string& text);

// One line of a watch's stream.
struct EtcdWatchMessage {
  std::vector<EtcdEvent> events;
  EtcdWatch::Header header;  // revision 0 when it had none
  bool canceled = false;     // etcd ended the watch: how, in end and cancelReason
  EtcdWatch::WatchEnd end;
  std::string cancelReason;
};
Result<EtcdWatchMessage> readWatchMessage(std::string_view line);

std::string base64Encode(const std::string& bytes);
Result<std::string> base64Decode(const std::string& text);
