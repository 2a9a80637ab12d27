/*
 * Carries etcd's KV and lease calls over gRPC. The request methods fill in a protobuf message and
 * give `Impl::call` a lambda that runs one blocking stub method; `call` picks the endpoint and the
 * channel, shares out the time, and returns the first OK answer or the failures of the endpoints
 * it tried, joined. The channels are built once, by the first call, and the index of the preferred
 * endpoint lives with the caller of `create`, so that others can read and move it too.
 */
#include "fleet/etcd_kv_grpc.h"

#include <algorithm>
#include <mutex>

#include "fleet/etcd_grpc.h"
#include "fleet/etcd_kv.grpc.pb.h"

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;

namespace {

// A page of a million short keys fits; more is not an answer of etcd's.
constexpr int kAnswerBytes = 256 * 1024 * 1024;
// Channels to each endpoint, each with a connection of its own, taken in
// turn: calls made at once (a bulk change keeps 16 transactions in flight)
// are not all behind one connection's reads and writes.
constexpr size_t kChannelsPerEndpoint = 16;

// Falls back to the numeric code, so that a failure joined into the error text is never blank.
std::string describe(const grpc::Status& status) {
  return status.error_message().empty() ? "gRPC code " + std::to_string(status.error_code()) : status.error_message();
}

}  // namespace

struct EtcdKvGrpc::Impl {
  EtcdOptions options;
  std::vector<EtcdEndpoint> endpoints;
  // Not owned: the atomic given to `create` must outlive this object, as each call reads it and
  // each success writes it.
  std::atomic<size_t>* preferred = nullptr;
  struct Link {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::KV::Stub> kv;
    std::unique_ptr<pb::Lease::Stub> lease;
  };
  grpc::SslCredentialsOptions tls;  // the files, read
  std::vector<std::vector<Link>> links;  // by endpoint, made at the first call
  std::once_flag made;
  // One counter for all endpoints, taken modulo the number of links; concurrent calls each draw a
  // different number.
  std::atomic<size_t> turn{0};

  // Run only through `call_once`. After that `links` is not changed again, which is why `call`
  // reads it without a lock. Each channel is asked for with `own` set: sharing gRPC's global pool,
  // channels alike to one endpoint would end up on one connection.
  void make() {
    for (const EtcdEndpoint& e : endpoints) {
      auto& to = links.emplace_back();
      for (size_t c = 0; c < kChannelsPerEndpoint; ++c) {
        Link link;
        link.channel = etcdGrpcChannel(e, tls, kAnswerBytes, true);
        link.kv = pb::KV::NewStub(link.channel);
        link.lease = pb::Lease::NewStub(link.channel);
        to.push_back(std::move(link));
      }
    }
  }

  // One call, on the endpoints in turn from the preferred one: the call's
  // time is shared out among the endpoints still to try, and one that does
  // not take the connection is passed over in an ordinary call's share of
  // time, even when the answer may take long.
  template <class Response, class Invoke>
  Result<Response> call(const char* what, std::chrono::milliseconds timeout, const Invoke& invoke) {
    std::call_once(made, [this] { make(); });
    std::string failures;
    auto failure = [&](const std::string& text) { failures += (failures.empty() ? "" : "; ") + text; };
    // Read once, so that another call moving the preferred endpoint meanwhile cannot make this one
    // skip an endpoint or try it twice.
    const size_t first = preferred->load();
    const size_t count = endpoints.size();
    const auto callDeadline = Clock::now() + timeout;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = (first + i) % count;
      const EtcdEndpoint& e = endpoints[at];
      const auto now = Clock::now();
      // With 6 s and three endpoints the first gets 2 s; if it is refused at once, the second gets
      // about 3 s, and the last whatever is left. The cast keeps the division signed: time already
      // run out must stay negative, not become a huge unsigned number.
      const auto deadline = now + (callDeadline - now) / static_cast<int>(count - i);
      // Counted from `callTimeout`, not from `timeout`: for a range given 60 s with a
      // `callTimeout` of 6 s and three endpoints, the first has 2 s to connect but 20 s to answer.
      const auto connectBy = std::min(deadline, now + options.callTimeout / static_cast<int>(count - i));
      Link& link = links[at][turn++ % links[at].size()];
      // Also passes when the connection attempt has failed; the call below then fails at once and
      // supplies the reason.
      if (auto connecting = etcdGrpcConnecting(*link.channel, e, connectBy); !connecting) {
        failure(connecting.error().text);
        continue;
      }
      // A client context serves a single call, so each attempt gets a new one, and an empty
      // response with it.
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
      Response response;
      grpc::Status status = invoke(link, context, response);
      if (status.ok()) {
        tellReached(options, e, context);
        *preferred = at;
        return response;
      }
      failure("etcd " + e.text + " " + what + ": " + describe(status));
    }
    return Error{failures.empty() ? "no etcd endpoint" : failures};
  }
};

EtcdKvGrpc::EtcdKvGrpc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is complete; the header only declares it, and `unique_ptr` cannot
// delete an incomplete type.
EtcdKvGrpc::~EtcdKvGrpc() = default;

// Connects to nothing. The TLS files are read only when some endpoint uses TLS, so an unreadable
// one is reported here and not by the first call.
Result<std::unique_ptr<EtcdKvGrpc>> EtcdKvGrpc::create(const EtcdOptions& options, std::vector<EtcdEndpoint> endpoints,
                                                       std::atomic<size_t>& preferred) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->endpoints = std::move(endpoints);
  impl->preferred = &preferred;
  if (anyOverTls(impl->endpoints)) {
    auto files = etcdGrpcTlsFiles(options);
    if (!files) return files.error();
    impl->tls = std::move(*files);
  }
  return std::unique_ptr<EtcdKvGrpc>(new EtcdKvGrpc(std::move(impl)));
}

// A `lease` of 0 attaches none. The result is the store's revision from the answer's header.
Result<std::int64_t> EtcdKvGrpc::put(const std::string& key, const std::string& value, std::int64_t lease) {
  pb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  auto answer = impl_->call<pb::PutResponse>(
      "put", impl_->options.callTimeout,
      [&](Impl::Link& l, grpc::ClientContext& c, pb::PutResponse& r) { return l.kv->Put(&c, request, &r); });
  if (!answer) return answer.error();
  return answer->header().revision();
}

// With `end` null the range end stays unset, and etcd deletes just the one key.
Result<std::int64_t> EtcdKvGrpc::removeKeys(const std::string& key, const std::string* end) {
  pb::DeleteRangeRequest request;
  request.set_key(key);
  if (end) request.set_range_end(*end);
  auto answer = impl_->call<pb::DeleteRangeResponse>(
      "delete", impl_->options.callTimeout,
      [&](Impl::Link& l, grpc::ClientContext& c, pb::DeleteRangeResponse& r) { return l.kv->DeleteRange(&c, request, &r); });
  if (!answer) return answer.error();
  return answer->header().revision();
}

namespace {

// The key unchanged since the revision it was last changed at.
void compareModRevision(pb::Compare* compare, const std::string& key, std::int64_t modRevision) {
  // A key that does not exist has modification revision 0 in etcd, so comparing with 0 means "not
  // there yet".
  compare->set_key(key);
  compare->set_target(pb::Compare::MOD);
  compare->set_result(pb::Compare::EQUAL);
  compare->set_mod_revision(modRevision);
}

}  // namespace

// Two levels of condition: `unchanged` guards the whole transaction, while a change with
// `onlyIfAt` is wrapped in a nested transaction whose failed comparison skips that change alone.
Result<std::int64_t> EtcdKvGrpc::apply(const std::vector<EtcdClient::Unchanged>& unchanged,
                                       const std::vector<EtcdClient::Change>& changes, std::vector<bool>* changedEach) {
  pb::TxnRequest request;
  for (const EtcdClient::Unchanged& u : unchanged) compareModRevision(request.add_compare(), u.key, u.modRevision);
  request.mutable_success()->Reserve(static_cast<int>(changes.size()));
  for (const EtcdClient::Change& change : changes) {
    pb::RequestOp* op = request.add_success();
    if (change.onlyIfAt) {
      // A transaction of its own inside this one.
      pb::TxnRequest* only = op->mutable_request_txn();
      compareModRevision(only->add_compare(), change.key, *change.onlyIfAt);
      // From here `op` is the nested operation, so the code below fills in a guarded change just
      // as it does a plain one.
      op = only->add_success();
    }
    if (change.remove) {
      op->mutable_request_delete_range()->set_key(change.key);
      continue;
    }
    pb::PutRequest* put = op->mutable_request_put();
    put->set_key(change.key);
    put->set_value(change.value);
    put->set_lease(change.lease);
  }
  auto answer = impl_->call<pb::TxnResponse>(
      "txn", impl_->options.callTimeout,
      [&](Impl::Link& l, grpc::ClientContext& c, pb::TxnResponse& r) { return l.kv->Txn(&c, request, &r); });
  if (!answer) return answer.error();
  if (!unchanged.empty() && !answer->succeeded()) return Error{"etcd txn: a key changed meanwhile", kEtcdChanged};
  if (changedEach) {
    // Starts from true, since a put that ran has changed its key. Answers come in the order of the
    // operations, one for each, so index i fits both lists. A delete guarded at revision 7 of a
    // key now at 9 fails its nested comparison and is marked false; an unguarded delete is false
    // when it removed nothing.
    changedEach->assign(changes.size(), true);
    for (size_t i = 0; i < changes.size() && i < static_cast<size_t>(answer->responses_size()); ++i) {
      const pb::ResponseOp* op = &answer->responses(static_cast<int>(i));
      if (changes[i].onlyIfAt) {
        if (!op->response_txn().succeeded() || op->response_txn().responses_size() == 0) {
          (*changedEach)[i] = false;
          continue;
        }
        op = &op->response_txn().responses(0);
      }
      if (changes[i].remove) (*changedEach)[i] = op->response_delete_range().deleted() > 0;
    }
  }
  return answer->header().revision();
}

// Returns the lease's ID, not a revision. An ID of 0 is refused, because `put` would take it as no
// lease.
Result<std::int64_t> EtcdKvGrpc::grantLease(std::int64_t seconds) {
  pb::LeaseGrantRequest request;
  request.set_ttl(seconds);
  auto answer = impl_->call<pb::LeaseGrantResponse>(
      "lease", impl_->options.callTimeout,
      [&](Impl::Link& l, grpc::ClientContext& c, pb::LeaseGrantResponse& r) { return l.lease->LeaseGrant(&c, request, &r); });
  if (!answer) return answer.error();
  if (!answer->error().empty()) return Error{"etcd lease: " + answer->error()};
  if (answer->id() == 0) return Error{"etcd lease: no ID in the answer"};
  return answer->id();
}

// The caller sets the time limit here, unlike the other calls, as a large page may take long.
Result<EtcdPage> EtcdKvGrpc::range(const RangeAsk& ask, std::chrono::milliseconds timeout) {
  pb::RangeRequest request;
  request.set_key(ask.key);
  request.set_range_end(ask.end);
  request.set_limit(ask.limit);
  request.set_revision(ask.revision);
  request.set_keys_only(ask.keysOnly);
  request.set_min_mod_revision(ask.minMod);
  request.set_max_mod_revision(ask.maxMod);
  auto answer = impl_->call<pb::RangeResponse>(
      "range", timeout,
      [&](Impl::Link& l, grpc::ClientContext& c, pb::RangeResponse& r) { return l.kv->Range(&c, request, &r); });
  if (!answer) return answer.error();
  EtcdPage page;
  page.revision = answer->header().revision();
  page.clusterId = answer->header().cluster_id();
  page.more = answer->more();
  page.kvs.reserve(static_cast<size_t>(answer->kvs_size()));
  for (pb::KeyValue& kv : *answer->mutable_kvs()) {
    // One entry without a key fails the whole page; nothing partial is returned. The check comes
    // before the strings are moved out of the answer.
    if (kv.key().empty()) return Error{"etcd range: an entry without a key"};
    EtcdKeyValue item;
    item.key = std::move(*kv.mutable_key());
    item.value = std::move(*kv.mutable_value());
    item.modRevision = kv.mod_revision();
    item.lease = kv.lease();
    page.kvs.push_back(std::move(item));
  }
  return page;
}
