#include "saascliRpc/client.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>

#include <grpcpp/completion_queue.h>

#include "base/mutex.h"
#include "base/text.h"
#include "saascliRpc/log.h"
#include "saascliRpc/mac.h"

namespace saascli {
namespace {

// The monitor sleeps until the connection's state changes; Close ends its wait by letting go of
// the connection (a channel's end is a change to SHUTDOWN). The deadline is only a backstop
// for a holder Close does not know of.
constexpr auto kMonitorWatch = std::chrono::minutes(1);
// A watch the channel refuses at once (a channel that never connects) is not re-armed at once.
constexpr auto kMonitorRefused = std::chrono::seconds(1);

std::string ReadHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

const std::string& DefaultHostName() {
  static const std::string name = ReadHostName();
  return name;
}

Option WithName(std::string name) {
  return [name = std::move(name)](Client& c) { c.name_ = name; };
}
Option WithAddress(std::string address) {
  return [a = std::move(address)](Client& c) { c.address_ = a; };
}
Option WithNodeID(std::string nodeId) {
  return [id = std::move(nodeId)](Client& c) { c.nodeId_ = id; };
}
Option WithVersion(std::string version) {
  return [v = std::move(version)](Client& c) { c.version_ = v; };
}
Option WithPrivateKey(std::string key) {
  return [k = std::move(key)](Client& c) { c.privateKey_ = k; };
}
Option WithBroadcastForward(bool) {
  return [](Client&) {};
}
Option WithCoreLogConf(CoreLogConf) {
  return [](Client&) {};
}
Option WithDialSettings(DialSettings s) {
  return [s](Client& c) { c.dial_ = s; };
}

Option WithClock(base::Clock* clock) {
  return [clock](Client& c) { c.clock_ = clock; };
}
Option WithPublicIPService(std::string url) {
  return [u = std::move(url)](Client& c) { c.publicIPService_ = u; };
}

Client::Client() : name_(DefaultHostName()) {}

base::Result<std::shared_ptr<Client>> Client::NewClient(std::vector<Option> opts) {
  std::shared_ptr<Client> c(new Client());
  for (auto& o : opts) o(*c);
  if (c->nodeId_.empty()) return std::unexpected(base::Error("nodeId is required"));

  CliLogger().Infof("grpc connect address: {}", c->address_);
  std::tie(c->ctx_, c->cancel_) = base::WithCancel(base::Background());
  c->tlsConfig_ = buildGRPCTLSConfig();
  auto conn = dialGRPC(c->address_, c->dial_);
  if (!conn) {
    c->cancel_();
    return std::unexpected(conn.error());
  }
  c->conn_ = *conn;
  // The monitor starts from the state seen now, so a change during the rest of construction
  // (the MAC probe takes a round trip) still reaches it as a change.
  const grpc_connectivity_state initial = c->conn_->GetState(false);
  c->md_ = BuildMetadata({c->nodeId_, c->name_, c->version_, c->GetMacForConn()});
  c->peerCli_ = pb::Peer::NewStub(c->conn_);

  Client* self = c.get();
  RotatingStreamManager::Config sc;
  sc.ctx = c->ctx_;
  sc.peerClientFactory = [self](const base::Context& ctx) { return self->newStreamPeerClient(ctx); };
  sc.onMessage = [self](const pb::StreamResponse& r) { self->handleStreamResponse(r); };
  c->streamMgr_ = std::make_shared<RotatingStreamManager>(std::move(sc));
  c->streamMgr_->SetOutgoingContextProvider([self](grpc::ClientContext& cc) { self->outgoingCtx(cc); });
  c->streamMgr_->SetRecvIdleTimeout(c->streamRecvIdleTimeout_);

  c->tasks_.Go([self, ch = std::weak_ptr(c->conn_), initial] { self->monitorConnection(ch, initial); });
  return c;
}

Client::~Client() {
  if (cancel_) cancel_();
  releaseConn();
  tasks_.Wait();
  // The stream managers' tasks call back into this client (metadata, push handler): they are
  // stopped and joined while its members still live.
  streamMgr_.reset();
}

base::Status Client::Close() {
  if (auto cur = cur_.exchange(nullptr)) CliLogger().Infof("network closed uid={}", cur->Uid);
  clearNetworkMapCache();
  if (cancel_) cancel_();
  if (streamMgr_) streamMgr_->Stop();
  frpcMgr_.stopAll();
  releaseConn();
  tasks_.Wait();
  // The connection monitor may have read the network just before it was cleared and started the
  // stream after the Stop above; with the monitor joined, nothing can start it again.
  if (streamMgr_) streamMgr_->Stop();
  return {};
}

void Client::releaseConn() {
  base::MutexLock lk(connMu_);
  if (!conn_) return;
  // A C++ channel closes when its last holder lets go; nothing here can fail. The calls that
  // held it were cancelled with the context, and the monitor holds it only between waits.
  conn_.reset();
  peerCli_.reset();
  CliLogger().Infof("conn closed");
}

std::shared_ptr<grpc::Channel> Client::Conn() const {
  base::ReaderMutexLock lk(connMu_);
  return conn_;
}

std::shared_ptr<PeerStub> Client::stub() const {
  base::ReaderMutexLock lk(connMu_);
  return peerCli_;
}

bool Client::GetGrpcStatus() {
  auto ch = Conn();
  return ch && ch->GetState(false) == GRPC_CHANNEL_READY;
}

std::string Client::GetMacForConn() {
  if (!Conn()) return "";
  return MacForAddress(ctx_, address_);
}

std::string Client::Name() const {
  base::ReaderMutexLock lk(mdMu_);
  return name_;
}

std::string Client::Version() const {
  base::ReaderMutexLock lk(mdMu_);
  return version_;
}

Metadata Client::mdCopy() const {
  base::ReaderMutexLock lk(mdMu_);
  return md_;
}

void Client::outgoingCtx(grpc::ClientContext& cc) const { AttachMetadata(cc, mdCopy()); }

void Client::prepareUnary(grpc::ClientContext& cc) const {
  outgoingCtx(cc);
  cc.set_deadline(std::chrono::system_clock::now() + dial_.callTimeout);
}

void Client::setMD(std::string key, std::string value) {
  base::MutexLock lk(mdMu_);
  md_[base::ToLower(key)] = {std::move(value)};
}

void Client::setField(std::string Client::*field, std::string_view key, const std::string& value) {
  base::MutexLock lk(mdMu_);
  this->*field = value;
  md_[std::string(key)] = {value};
}

base::Status CheckDeviceName(std::string_view name) {
  // Code points: every byte but UTF-8's continuation bytes starts one.
  const auto chars = static_cast<size_t>(
      std::count_if(name.begin(), name.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
  if (chars < 1 || chars > kMaxDeviceNameChars)
    return base::Fail(fmt::format("device name must be 1 to {} characters, got {}", kMaxDeviceNameChars, chars));
  return {};
}

base::Status Client::UpdateName(const std::string& name) {
  if (auto st = CheckDeviceName(name); !st) return st;
  pb::UpdateNameRequest req;
  req.set_name(name);
  if (auto st = unaryStatus<pb::UpdateNameResponse>(&PeerStub::UpdateName, req); !st) return st;
  setField(&Client::name_, "name-bin", name);
  return {};
}

base::Status Client::UpdateVersion(const std::string& version) {
  setField(&Client::version_, "version-bin", version);
  pb::UpdateVersionRequest req;
  req.set_version(version);
  return unaryStatus<pb::UpdateVersionResponse>(&PeerStub::UpdateVersion, req);
}

void Client::SetFRPCExecutor(std::shared_ptr<FRPCExecutor> e) { frpcMgr_.SetExecutor(std::move(e)); }

base::Result<PeerClientHandle> Client::newStreamPeerClient(const base::Context& ctx) {
  if (auto st = ctx.Check(); !st) return std::unexpected(st.error());
  auto pc = DialPeerClient(address_, dial_);
  if (!pc) return std::unexpected(pc.error());
  CliLogger().Infof("stream grpc connection created");
  return pc;
}

void Client::clearNetworkMapCache() {
  base::MutexLock lk(networkMapMu_);
  networkMapCache_.reset();
  networkMapCachedAt_ = {};
  networkMapNetWorkID_ = 0;
}

// Waits for the next change of the connection's state without holding the connection, so the
// wait ends when Close lets go of it. False once the connection is gone.
bool Client::waitConnectionChange(grpc::CompletionQueue& cq, const std::weak_ptr<grpc::Channel>& weak,
                                  grpc_connectivity_state state) {
  const auto deadline = std::chrono::system_clock::now() + kMonitorWatch;
  {
    auto ch = weak.lock();
    if (!ch) return false;
    ch->NotifyOnStateChange(state, deadline, &cq, nullptr);
  }
  void* tag = nullptr;
  bool changed = false;
  if (!cq.Next(&tag, &changed)) return false;
  if (!changed && std::chrono::system_clock::now() < deadline) ctx_.WaitFor(kMonitorRefused);
  return true;
}

void Client::monitorConnection(std::weak_ptr<grpc::Channel> weak, grpc_connectivity_state state) {
  ::pthread_setname_np(::pthread_self(), "cloud-monitor");
  grpc::CompletionQueue cq;
  while (!ctx_.Done()) {
    auto ch = weak.lock();
    if (!ch) break;
    grpc_connectivity_state next = ch->GetState(false);
    if (next == state) {
      ch.reset();
      if (!waitConnectionChange(cq, weak, state)) break;
      continue;
    }
    CliLogger().Infof("grpc state changed: {} -> {}", StateName(state), StateName(next));
    switch (next) {
      case GRPC_CHANNEL_IDLE:
        if (state == GRPC_CHANNEL_READY) {
          CliLogger().Infof("Connection became idle from ready state");
          streamMgr_->Reconnect();
        } else {
          CliLogger().Debugf("Connection idle, waiting for activity");
        }
        // A C++ channel stays idle until asked to connect.
        ch->GetState(true);
        break;
      case GRPC_CHANNEL_CONNECTING:
        CliLogger().Debugf("Connection connecting...");
        break;
      case GRPC_CHANNEL_READY:
        if (auto cur = Cur()) {
          streamMgr_->SetNetworkID(cur->id);
          streamMgr_->Start();
          CliLogger().Infof("Connection ready, StreamManager started");
        } else {
          CliLogger().Debugf("Connection ready, but no current network");
        }
        break;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        CliLogger().Warnf("Connection transient failure, closing stream for later reconnect");
        streamMgr_->Reconnect();
        break;
      case GRPC_CHANNEL_SHUTDOWN:
        CliLogger().Errorf("Connection shutdown, stopping StreamManager");
        streamMgr_->Stop();
        break;
      default:
        CliLogger().Warnf("Unknown connection state: {}", static_cast<int>(next));
    }
    state = next;
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  CliLogger().Infof("monitorConnection exited");
}

}  // namespace saascli
