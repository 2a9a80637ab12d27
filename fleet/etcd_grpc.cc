#include "fleet/etcd_grpc.h"

#include "http/tls.h"

namespace {

// After a connection is lost or refused, the next try comes within this
// (gRPC's own default grows to two minutes: a member back after a restart
// would be passed over all that while). An attempt itself is given gRPC's
// own time (20 s; its minimum backoff, which is also the least time an
// attempt gets): a member that is up but not yet serving takes the
// connection and answers when it begins to.
constexpr int kReconnectMs = 1000;

Result<std::string> pem(const std::string& path, const char* what, bool secret = false) {
  if (path.empty()) return std::string();
  auto text = secret ? readKeyFile(path) : readTlsFile(path);
  if (!text) return Error{"etcd " + std::string(what) + " " + path + ": " + text.error().text};
  return *text;
}

std::string targetOf(const EtcdEndpoint& e) {
  return (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" + e.port;
}

}  // namespace

Result<grpc::SslCredentialsOptions> etcdGrpcTlsFiles(const EtcdOptions& options) {
  grpc::SslCredentialsOptions files;
  auto ca = pem(options.ca, "CA");
  if (!ca) return ca.error();
  auto certificate = pem(options.certificate, "certificate");
  if (!certificate) return certificate.error();
  auto key = pem(options.key, "key", true);
  if (!key) return key.error();
  if (certificate->empty() != key->empty()) return Error{"etcd: a client certificate needs its key, and a key its certificate"};
  files.pem_root_certs = *ca;
  files.pem_cert_chain = *certificate;
  files.pem_private_key = *key;
  return files;
}

std::shared_ptr<grpc::Channel> etcdGrpcChannel(const EtcdEndpoint& e, const grpc::SslCredentialsOptions& tls,
                                               int maxAnswer, bool own) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(maxAnswer);
  if (own) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kReconnectMs / 10);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kReconnectMs);
  return grpc::CreateCustomChannel(targetOf(e), e.tls ? grpc::SslCredentials(tls) : grpc::InsecureChannelCredentials(),
                                   args);
}

Status etcdGrpcConnecting(grpc::Channel& channel, const EtcdEndpoint& e, std::chrono::steady_clock::time_point deadline) {
  auto state = channel.GetState(true);
  while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
    if (!channel.WaitForStateChange(state, std::chrono::system_clock::now() +
                                               (deadline - std::chrono::steady_clock::now())))
      return Error{"etcd " + e.text + ": gRPC: no connection within the time limit"};
    state = channel.GetState(true);
  }
  if (state == GRPC_CHANNEL_SHUTDOWN) return Error{"etcd " + e.text + ": gRPC: the channel is shut down"};
  return {};
}

std::string grpcPeerAddress(const std::string& peer) {
  std::string rest;
  bool v6 = false;
  if (peer.rfind("ipv4:", 0) == 0) {
    rest = peer.substr(5);
  } else if (peer.rfind("ipv6:", 0) == 0) {
    rest = peer.substr(5);
    v6 = true;
  } else {
    return "";
  }
  if (!v6) {
    size_t colon = rest.rfind(':');
    return colon == std::string::npos || colon == 0 ? "" : rest.substr(0, colon);
  }
  // "[addr]:port" or "%5Baddr%5D:port"; a zone ("%25eth0", "%eth0") left off.
  std::string open = "[", close = "]";
  if (rest.rfind("%5B", 0) == 0 || rest.rfind("%5b", 0) == 0) {
    open = rest.substr(0, 3);
    close = rest.find("%5D") != std::string::npos ? "%5D" : "%5d";
  }
  if (rest.rfind(open, 0) != 0) return "";
  size_t end = rest.rfind(close);
  if (end == std::string::npos || end <= open.size()) return "";
  std::string address = rest.substr(open.size(), end - open.size());
  if (size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  return address;
}

void tellReached(const EtcdOptions& options, const EtcdEndpoint& e, const grpc::ClientContext& context) {
  if (!options.reached) return;
  if (std::string address = grpcPeerAddress(context.peer()); !address.empty()) options.reached(e.text, address);
}
