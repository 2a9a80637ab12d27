#include "fleet/etcd_watch_grpc.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "fleet/etcd_grpc.h"
#include "fleet/etcd_watch.grpc.pb.h"

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;

namespace {

// A message of a million short events fits; more is not an answer of
// etcd's (as for the gateway).
constexpr int kMessageBytes = 256 * 1024 * 1024;
// How much of the stream that has arrived is handed over at once.
constexpr size_t kBatchBytes = 16 * 1024 * 1024;
constexpr int kBatchMessages = 256;
// A watch that has said nothing for this long is probed: a call on the
// same connection that must be answered within kProbeAnswer, so that a
// peer that went away is found within ten seconds. The probe asks for
// gRPC's health service, which the server answers itself (SERVING, or
// "unimplemented" where it has none, as etcd's proxy): etcd's own
// progress requests are not answered by its proxy, and HTTP/2 pings this
// often are refused by it ("too_many_pings").
constexpr std::chrono::seconds kQuiet{5};
constexpr std::chrono::seconds kProbeAnswer{5};
constexpr const char* kProbeMethod = "/grpc.health.v1.Health/Check";
// How often `stop` is asked about.
constexpr std::chrono::seconds kTick{1};

enum Tag : std::intptr_t { kStarted = 1, kRead, kWritten, kFinished, kProbed };
void* tagOf(Tag tag) { return reinterpret_cast<void*>(tag); }

}  // namespace

struct EtcdGrpcWatch::Impl {
  EtcdOptions options;
  std::vector<EtcdEndpoint> endpoints;
  grpc::SslCredentialsOptions tls;  // the files, read
  std::atomic<size_t> preferred{0};  // the endpoint that served the last watch

  // A channel of its own for each watch, with connections of its own: a
  // new watch does not inherit an old one's backoff.
  std::shared_ptr<grpc::Channel> channel(const EtcdEndpoint& e) const {
    return etcdGrpcChannel(e, tls, kMessageBytes, true);
  }

  // Connected within the deadline, or why not: a refused connection fails
  // at once, not at the deadline.
  static Status connect(grpc::Channel& channel, const EtcdEndpoint& e, Clock::time_point deadline) {
    auto state = channel.GetState(true);
    bool tried = false;
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_CONNECTING) tried = true;
      if (state == GRPC_CHANNEL_SHUTDOWN || (state == GRPC_CHANNEL_TRANSIENT_FAILURE && tried))
        return Error{"etcd " + e.text + ": gRPC: cannot connect"};
      if (!channel.WaitForStateChange(state, std::chrono::system_clock::now() + (deadline - Clock::now())))
        return Error{"etcd " + e.text + ": gRPC: no connection within the time limit"};
      state = channel.GetState(true);
    }
    return {};
  }

  Result<WatchEnd> stream(const std::shared_ptr<grpc::Channel>& channel, const EtcdEndpoint& e, const std::string& prefix,
                          std::int64_t startRevision, const EventHandler& onEvents, const std::function<bool()>& stop,
                          Clock::time_point deadline);
};

Result<EtcdWatch::WatchEnd> EtcdGrpcWatch::Impl::stream(const std::shared_ptr<grpc::Channel>& channel,
                                                       const EtcdEndpoint& e, const std::string& prefix,
                                                       std::int64_t startRevision, const EventHandler& onEvents,
                                                       const std::function<bool()>& stop,
                                                       Clock::time_point deadline) {
  auto stub = pb::Watch::NewStub(channel);
  grpc::GenericStub prober(channel);
  grpc::ClientContext context;
  grpc::CompletionQueue queue;
  auto call = stub->PrepareAsyncWatch(&context, &queue);
  // What is outstanding on the queue.
  bool starting = true, reading = false, writing = false;
  // The probe under way, if one is.
  std::unique_ptr<grpc::ClientContext> probeContext;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> probe;
  grpc::ByteBuffer probeAnswer;
  grpc::Status probeStatus;
  auto settle = [&](void* tag) {
    Tag t = static_cast<Tag>(reinterpret_cast<std::intptr_t>(tag));
    if (t == kStarted) starting = false;
    if (t == kRead) reading = false;
    if (t == kWritten) writing = false;
    if (t == kProbed) probe.reset();
    return t;
  };
  // The next completion, or nullopt at the time given.
  auto next = [&](Clock::time_point until) -> std::optional<std::pair<Tag, bool>> {
    void* tag = nullptr;
    bool ok = false;
    auto status = queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + (until - Clock::now()));
    if (status != grpc::CompletionQueue::GOT_EVENT) return std::nullopt;
    return std::make_pair(settle(tag), ok);
  };
  // Ends the call (cancelled unless the server ended it) once nothing is
  // outstanding; etcd's words for why it ended.
  auto close = [&](bool cancel) {
    if (cancel) context.TryCancel();
    if (probe) probeContext->TryCancel();
    void* tag = nullptr;
    bool ok = false;
    while ((starting || reading || writing || probe) && queue.Next(&tag, &ok)) settle(tag);
    grpc::Status status;
    call->Finish(&status, tagOf(kFinished));
    while (queue.Next(&tag, &ok))
      if (tag == tagOf(kFinished)) break;
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return status.error_message().empty() ? "code " + std::to_string(status.error_code()) : status.error_message();
  };
  auto failed = [&](const std::string& why, bool cancel) -> Result<WatchEnd> {
    std::string said = close(cancel);
    return Error{"etcd " + e.text + ": watch: " + why + (cancel ? "" : ": " + said)};
  };

  call->StartCall(tagOf(kStarted));
  auto started = next(deadline);
  if (!started) return failed("not started within the time limit", true);
  if (!started->second) return failed("the call failed", false);

  pb::WatchRequest create;
  auto* request = create.mutable_create_request();
  request->set_key(prefix);
  request->set_range_end(prefixEnd(prefix));
  if (startRevision > 0) request->set_start_revision(startRevision);
  call->Write(create, tagOf(kWritten));
  writing = true;
  pb::WatchResponse response;
  call->Read(&response, tagOf(kRead));
  reading = true;

  WatchEnd end;
  bool created = false;
  auto heard = Clock::now();  // the last sign of life: a message, or a probe's answer
  std::vector<EtcdEvent> events;
  Header last;
  while (true) {
    // A tick, so that `stop` is asked about; until the watch is created,
    // no later than the deadline of the call.
    auto until = created ? Clock::now() + kTick : std::min(deadline, Clock::now() + kTick);
    auto done = next(until);
    if (!done) {
      if (stop && stop()) {
        close(true);
        return end;
      }
      if (!created && Clock::now() >= deadline) return failed("not created within the time limit", true);
      if (!probe && Clock::now() - heard >= kQuiet) {
        probeContext = std::make_unique<grpc::ClientContext>();
        probeContext->set_deadline(std::chrono::system_clock::now() + kProbeAnswer);
        grpc::Slice nothing("");
        probe = prober.PrepareUnaryCall(probeContext.get(), kProbeMethod, grpc::ByteBuffer(&nothing, 1), &queue);
        probe->StartCall();
        probe->Finish(&probeAnswer, &probeStatus, tagOf(kProbed));
      }
      continue;
    }
    auto [tag, ok] = *done;
    if (tag == kProbed) {
      // Any answer of the server's own is a sign of life; none in time, or
      // a connection gone, is not.
      const auto code = probeStatus.error_code();
      if (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE)
        return failed("no answer on the connection within " + std::to_string(kProbeAnswer.count()) + " s (" +
                          probeStatus.error_message() + ")",
                      true);
      heard = Clock::now();
      continue;
    }
    if (tag == kWritten) {
      if (!ok) return failed("the stream broke", false);
      continue;
    }
    if (tag != kRead) continue;
    if (!ok) return failed("the stream ended", false);
    // This message and whatever else has arrived already: one batch.
    events.clear();
    last = Header{};
    size_t bytes = 0;
    bool canceled = false;
    std::string failure;
    // The connection the stream is on, told of once, before anything it
    // carries is handed over.
    if (!created) tellReached(options, e, context);
    for (int messages = 0;;) {
      heard = Clock::now();
      created = true;
      bytes += response.ByteSizeLong();
      for (const pb::Event& ev : response.events()) {
        EtcdEvent event;
        event.deleted = ev.type() == pb::Event::DELETE;
        event.key = ev.kv().key();
        event.value = ev.kv().value();
        event.modRevision = ev.kv().mod_revision();
        events.push_back(std::move(event));
      }
      if (response.header().revision() != 0) last = Header{response.header().revision(), response.header().cluster_id()};
      if (response.canceled()) {
        canceled = true;
        end.compacted = response.compact_revision() > 0;
        end.compactRevision = response.compact_revision();
        if (!end.compacted)
          failure = "etcd watch canceled: " + (response.cancel_reason().empty() ? std::string("no reason")
                                                                                : response.cancel_reason());
        break;
      }
      call->Read(&response, tagOf(kRead));
      reading = true;
      if (++messages >= kBatchMessages || bytes >= kBatchBytes) break;
      // What has already arrived, without waiting (a write's or a probe's
      // completion on the way is taken as it would be in the loop).
      std::optional<std::pair<Tag, bool>> more;
      while ((more = next(Clock::now())) && more->first != kRead) {
        if (more->first == kWritten && !more->second) return failed("the stream broke", false);
        if (more->first == kProbed) heard = Clock::now();
      }
      if (!more) break;
      if (!more->second) {
        // The stream ended after these: they are handed over first.
        if (!events.empty() || last.revision != 0)
          if (!onEvents(events, last)) {
            close(true);
            return end;
          }
        return failed("the stream ended", false);
      }
    }
    // What was read before a cancellation is handed over too.
    if (failure.empty() && (!events.empty() || last.revision != 0) && !onEvents(events, last)) {
      close(true);
      return end;
    }
    if (canceled) {
      close(true);
      if (!failure.empty()) return Error{failure};
      return end;
    }
  }
}

EtcdGrpcWatch::EtcdGrpcWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EtcdGrpcWatch::~EtcdGrpcWatch() = default;

Result<std::unique_ptr<EtcdGrpcWatch>> EtcdGrpcWatch::create(const EtcdOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  auto endpoints = parseEtcdEndpoints(options.endpoints);
  if (!endpoints) return endpoints.error();
  impl->endpoints = std::move(*endpoints);
  impl->preferred = startingEndpoint(impl->endpoints.size());
  if (anyOverTls(impl->endpoints)) {
    auto files = etcdGrpcTlsFiles(options);
    if (!files) return files.error();
    impl->tls = std::move(*files);
  }
  return std::unique_ptr<EtcdGrpcWatch>(new EtcdGrpcWatch(std::move(impl)));
}

Result<std::vector<std::string>> EtcdGrpcWatch::endpointAddresses() const { return addressesOf(impl_->endpoints); }

std::string EtcdGrpcWatch::endpointInUse() const { return impl_->endpoints[impl_->preferred.load()].text; }

Result<EtcdWatch::WatchEnd> EtcdGrpcWatch::watch(const std::string& prefix, std::int64_t startRevision,
                                                 const EventHandler& onEvents, const std::function<bool()>& stop) {
  std::string failures;
  const size_t first = impl_->preferred.load();
  const size_t count = impl_->endpoints.size();
  // The time to connect and create the watch is shared out among the
  // endpoints still to try, as for the client's calls.
  const auto callDeadline = Clock::now() + impl_->options.callTimeout;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = (first + i) % count;
    const EtcdEndpoint& e = impl_->endpoints[at];
    const auto deadline = Clock::now() + (callDeadline - Clock::now()) / static_cast<int>(count - i);
    auto channel = impl_->channel(e);
    if (auto connected = Impl::connect(*channel, e, deadline); !connected) {
      failures += (failures.empty() ? "" : "; ") + connected.error().text;
      if (stop && stop()) break;
      continue;
    }
    impl_->preferred = at;
    auto ended = impl_->stream(channel, e, prefix, startRevision, onEvents, stop, deadline);
    // A watch that failed after it began is the caller's to restart, on
    // the next endpoint first.
    if (!ended) impl_->preferred = (at + 1) % count;
    return ended;
  }
  return Error{failures.empty() ? "no etcd endpoint" : failures};
}
