/*
 * Runs a TLS gRPC server that takes calls as raw bytes, records them and answers from a scripted
 * model. Service gives each call a reactor: StreamReactor for the long-lived Stream method,
 * UnaryReactor for the rest. They share one Impl, whose `mu` guards model and records and whose
 * `cv` wakes the waiters; `streamsMu` guards the map of open streams. Locks are taken in the order
 * `streamsMu`, the reactor's own `mu_`, then `mu`. Stop takes down the server but keeps the Impl,
 * so Restart continues with the same model and records.
 */
#include "tests/tools/cloud_double/cloud_double.h"

#include <algorithm>
#include <deque>
#include <thread>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "base/mutex.h"
#include "base/text.h"
#include "tests/tools/cloud_double/impl.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace clouddouble {

namespace {

constexpr std::string_view kService = "/peer.service.v1.Peer/";

// Gives "" when the type is not linked in and a marker when the bytes do not parse, so a record
// can be made of any request.
std::string TextOf(const std::string& typeName, const std::string& bytes) {
  auto m = NewMessage(typeName);
  if (!m) return "";
  if (!m->ParseFromString(bytes)) return "<undecodable>";
  return m->ShortDebugString();
}

// A message may arrive in several slices, which are joined here; a buffer that cannot be dumped
// gives an empty string.
std::string ToString(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice copies the bytes, so the string may change or go away while gRPC is still writing.
grpc::ByteBuffer ToBuffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// The context's metadata points into memory of the call, so keys and values are copied for records
// that outlive it.
std::multimap<std::string, std::string> MetadataOf(const grpc::CallbackServerContext* ctx) {
  std::multimap<std::string, std::string> md;
  for (const auto& [k, v] : ctx->client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return md;
}

}  // namespace

// A missing key and an empty value look the same to the caller.
std::string First(const std::multimap<std::string, std::string>& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "" : it->second;
}

// Builds the full path a call carries, for example "Stream" becomes
// "/peer.service.v1.Peer/Stream".
std::string Method(std::string_view procedure) { return std::string(kService) + std::string(procedure); }

std::string CallRecord::MD(const std::string& key) const { return First(metadata, key); }
std::string StreamRecord::MD(const std::string& key) const { return First(metadata, key); }

// One Stream call: records what the client sends and writes pushes in order.
class StreamReactor : public grpc::ServerGenericBidiReactor {
 public:
  // Leaves a record for a refused stream too, then either closes or registers for pushes. No read
  // is started until registration is done.
  StreamReactor(std::shared_ptr<CloudDouble::Impl> impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(std::move(impl)), nodeId_(First(MetadataOf(ctx), "node_id-bin")) {
    StreamMode mode;
    Fault refusal;
    {
      base::MutexLock lk(impl_->mu);
      StreamRecord r;
      // Ids start at 1 and give the place in `streams`: stream 1 is at index 0. The `id_ - 1`
      // lookups rely on that list never shrinking or being reordered.
      r.id = impl_->streams.size() + 1;
      r.peer = ctx->peer();
      r.metadata = MetadataOf(ctx);
      r.open = false;  // until it can be pushed to
      impl_->streams.push_back(std::move(r));
      id_ = impl_->streams.size();
      // Mode and refusal are taken together under the lock, so a later SetStreamMode affects new
      // streams only.
      mode = mode_ = impl_->streamMode;
      refusal = impl_->refusal;
      impl_->cv.notify_all();
    }
    if (mode == StreamMode::Refuse) {
      // Returns before the stream enters `open`, so it gets no pushes and begins no session.
      Close(grpc::Status(refusal.code, refusal.message));
      return;
    }
    {
      // The map entry and the `open` flag change under both locks, so a test woken by WaitStreams
      // can push to the stream at once.
      base::MutexLock lk(impl_->streamsMu);
      impl_->open[id_] = this;
      base::MutexLock rl(impl_->mu);
      impl_->streams[id_ - 1].open = true;
      impl_->cv.notify_all();
    }
    opened_ = true;
    // Called after both locks are released.
    if (!nodeId_.empty()) impl_->SessionBegan(nodeId_);
    // Only now can the call end (and this reactor be deleted).
    StartRead(&in_);
  }

  StreamMode Mode() const { return mode_; }
  const std::string& NodeID() const { return nodeId_; }

  // True means queued, not delivered; false means the stream is already closing.
  bool Push(const pb::StreamResponse& push) {
    base::MutexLock lk(mu_);
    if (finishing_) return false;
    queue_.push_back(push.SerializeAsString());
    {
      base::MutexLock rl(impl_->mu);
      // Recorded while `mu_` is held, so the record has the same order as the queue.
      impl_->streams[id_ - 1].pushes.push_back(push);
    }
    WriteNextLocked();
    return true;
  }

  // The first status wins and later calls do nothing. With a write in flight, Finish is left to
  // OnWriteDone; of three queued pushes with the first being written, the other two are then never
  // sent.
  void Close(grpc::Status st) {
    base::MutexLock lk(mu_);
    if (finishing_) return;
    finishing_ = true;
    finalStatus_ = std::move(st);
    if (!writing_) FinishLocked();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read means the client sends no more, which ends the stream as a normal close.
      Close(grpc::Status::OK);
      return;
    }
    pb::StreamRequest req;
    req.ParseFromString(ToString(in_));
    {
      base::MutexLock lk(impl_->mu);
      // Recorded before the mode is looked at, so requests on Silent and End streams show up too.
      impl_->streams[id_ - 1].requests.push_back(req);
      impl_->cv.notify_all();
    }
    // A stream that names a network for the first time hears who is in it.
    if (req.network_id() != network_ && mode_ == StreamMode::Normal) {
      // Compared with the last network only, starting from 0: requests naming 5, 5, 7, 5 ask for a
      // push three times, and a first request without a network asks for none.
      network_ = req.network_id();
      if (auto push = impl_->NetworkPushFor(network_, nodeId_)) Push(*push);
    }
    // This mode accepts the stream and ends it after its first request.
    if (mode_ == StreamMode::End) {
      Close(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream ended by the double"));
      return;
    }
    // The next read starts only now because `in_` is reused and one read may be outstanding at a
    // time.
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    base::MutexLock lk(mu_);
    writing_ = false;
    // The message being written stays at the front of the queue until its write is done.
    if (!queue_.empty()) queue_.pop_front();
    // After a failed write the stream is broken, so the remaining pushes are dropped.
    if (!ok) queue_.clear();
    if (finishing_) {
      // Carries out the Finish that Close put off while this write was running.
      FinishLocked();
      return;
    }
    WriteNextLocked();
  }

  // Does nothing if the stream is already closing, so a status chosen earlier stays.
  void OnCancel() override { Close(grpc::Status::CANCELLED); }

  // The last callback of the call. The reactor leaves the map before it is deleted, so Push and
  // EndStreams, which hold `streamsMu` while they use the map, cannot meet a dead one.
  void OnDone() override {
    bool last = false;  // the node's session ended with this stream
    {
      base::MutexLock lk(impl_->streamsMu);
      impl_->open.erase(id_);
      // A node may have several streams, for example an old and a new one while it reconnects:
      // when stream 1 ends and stream 2 is open, its session goes on; when stream 2 ends as well,
      // the session is over.
      last = opened_ && !nodeId_.empty() &&
             std::none_of(impl_->open.begin(), impl_->open.end(), [&](const auto& o) { return o.second->NodeID() == nodeId_; });
    }
    {
      base::MutexLock lk(impl_->mu);
      impl_->streams[id_ - 1].open = false;
      impl_->cv.notify_all();
    }
    // Called without locks, and before the delete because it needs `nodeId_`.
    if (last) impl_->SessionEnded(nodeId_);
    delete this;
  }

 private:
  // Needs `mu_` held. gRPC allows one write at a time, and `out_` must stay untouched until
  // OnWriteDone.
  void WriteNextLocked() {
    if (writing_ || queue_.empty() || finishing_) return;
    writing_ = true;
    out_ = ToBuffer(queue_.front());
    StartWrite(&out_);
  }
  // Needs `mu_` held; the flag keeps Finish to a single call, as gRPC requires.
  void FinishLocked() {
    if (finished_) return;
    finished_ = true;
    Finish(finalStatus_);
  }

  std::shared_ptr<CloudDouble::Impl> impl_;
  std::string nodeId_;
  uint64_t id_ = 0;
  int64_t network_ = 0;  // the last network the client's requests named
  StreamMode mode_ = StreamMode::Normal;
  grpc::ByteBuffer in_, out_;
  base::Mutex mu_;
  // Serialized pushes, oldest first; while `writing_` is set, the front one is on its way.
  std::deque<std::string> queue_;
  // `finishing_` means a final status is chosen and no push is taken any more; `finished_` means
  // Finish has been called.
  bool writing_ = false, finishing_ = false, finished_ = false;
  bool opened_ = false;  // registered for pushes (a refused stream never was)
  grpc::Status finalStatus_;
};

// One unary call: read the request, answer (after the fault's delay), finish.
class UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(std::shared_ptr<CloudDouble::Impl> impl, grpc::GenericCallbackServerContext* ctx)
      : impl_(std::move(impl)), ctx_(ctx) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The client sent no message, so the call leaves no record.
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    const std::string& method = ctx_->method();
    // A method outside the service keeps its full path, so its record gets no request text unless
    // that path is listed as a procedure.
    std::string procedure = method.starts_with(kService) ? method.substr(kService.size()) : method;
    auto md = MetadataOf(ctx_);
    {
      CallRecord r;
      r.method = method;
      r.metadata = md;
      r.request = ToString(in_);
      auto t = ProcedureTypes().find(procedure);
      if (t != ProcedureTypes().end()) r.requestText = TextOf(t->second.request, r.request);
      r.peer = ctx_->peer();
      auto deadline = ctx_->deadline();
      auto now = std::chrono::system_clock::now();
      // A call without a deadline shows one in the far future, so anything a year or more ahead
      // counts as none.
      if (deadline < now + std::chrono::hours(24 * 365))
        r.remainingDeadline = std::chrono::duration_cast<Duration>(deadline - now);
      base::MutexLock lk(impl_->mu);
      impl_->calls.push_back(std::move(r));
      // Kept as an index because `calls` may move its elements as it grows.
      index_ = impl_->calls.size() - 1;
      // The waiters hear of the call before any delay, so WaitCalls can return while the answer is
      // still held back.
      impl_->cv.notify_all();
    }
    // A copy, so clearing or replacing the fault does not change a call already under way.
    Fault fault;
    {
      base::MutexLock lk(impl_->mu);
      if (auto f = impl_->faults.find(procedure); f != impl_->faults.end()) fault = f->second;
    }
    // Captures copies because it may run on a task after this method has returned. `this` stays
    // valid, since OnDone comes only after the answer has finished the call.
    auto answer = [this, procedure, md, fault] {
      std::pair<grpc::Status, std::string> a;
      // A fault with an error code bypasses the model, so the call changes nothing there.
      if (fault.code != grpc::StatusCode::OK)
        a = {grpc::Status(fault.code, fault.message), ""};
      else
        a = impl_->Unary(procedure, First(md, "node_id-bin"), md, ToString(in_));
      {
        base::MutexLock lk(impl_->mu);
        // Stored before the answer is sent, so a client that has its answer finds the code in the
        // record.
        impl_->calls[index_].code = a.first.error_code();
        impl_->cv.notify_all();
      }
      if (!a.first.ok()) {
        Finish(a.first);
        return;
      }
      out_ = ToBuffer(a.second);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    };
    if (fault.delay.count() <= 0) {
      answer();
      return;
    }
    // The delay is waited out on a task, so it does not hold up a gRPC callback thread.
    impl_->tasks.Go([this, answer, delay = fault.delay] {
      auto until = std::chrono::steady_clock::now() + delay;
      {
        base::MutexLock lk(impl_->mu);
        // Stopping or cancellation cuts the delay short, though a cancellation is noticed only
        // when something wakes the wait.
        while (!impl_->stopping && !ctx_->IsCancelled())
          if (!impl_->cv.WaitUntil(impl_->mu, until)) break;
      }
      // Runs in every case, as the reactor is not deleted until the call is finished, and after
      // the lock is released, because `answer` takes `mu` itself.
      answer();
    });
  }

  void OnDone() override { delete this; }

 private:
  std::shared_ptr<CloudDouble::Impl> impl_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_, out_;
  size_t index_ = 0;
};

namespace {

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(std::shared_ptr<CloudDouble::Impl> impl) : impl_(std::move(impl)) {}
  // The reactors are created with `new` and delete themselves in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == Method("Stream")) return new StreamReactor(impl_, ctx);
    return new UnaryReactor(impl_, ctx);
  }

 private:
  std::shared_ptr<CloudDouble::Impl> impl_;
};

}  // namespace

// Queues the push on the streams of `nodeId`, or of all nodes when it is empty, and returns how
// many took it. Silent and closing streams are not counted.
int CloudDouble::Impl::Push(const std::string& nodeId, const pb::StreamResponse& push) {
  base::MutexLock lk(streamsMu);
  int n = 0;
  for (auto& [id, r] : open)
    if (r->Mode() != StreamMode::Silent && (nodeId.empty() || r->NodeID() == nodeId) && r->Push(push)) ++n;
  return n;
}

void CloudDouble::Impl::HarmlessLoop(Duration interval) {
  base::ReleasableLock lk(mu);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + interval;
    // `cv` is notified for many other changes, so the loop waits again until the fixed time; such
    // wakes neither shorten nor stretch the interval.
    while (!stopping && cv.WaitUntil(mu, until)) {
    }
    if (stopping) return;
    // Switching the pushes off keeps the loop ticking, so switching them on again works from the
    // next tick.
    if (!harmless) continue;
    // Push takes `streamsMu` and then `mu`, so holding `mu` here would break the lock order and
    // deadlock.
    lk.Unlock();
    Push("", pb::StreamResponse());
    lk.Lock();
  }
}

// The server itself; restarted on the same port after Stop.
struct CloudDouble::ServerBox {
  // Declared before the server so that it is destroyed after it; the server uses the service
  // without owning it.
  std::unique_ptr<Service> service;
  std::unique_ptr<grpc::Server> server;
};

CloudDouble::CloudDouble(Options o) : opts_(std::move(o)), impl_(std::make_shared<Impl>()) {}

base::Result<std::unique_ptr<CloudDouble>> CloudDouble::Start(Options o) {
  std::unique_ptr<CloudDouble> d(new CloudDouble(std::move(o)));
  if (auto st = d->Serve(); !st) return std::unexpected(st.error());
  return d;
}

// Used for the first start and for each restart; the box is stored only once the server runs.
base::Status CloudDouble::Serve() {
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({opts_.keyPem, opts_.certPem});
  auto box = std::make_unique<ServerBox>();
  box->service = std::make_unique<Service>(impl_);
  grpc::ServerBuilder b;
  std::string listen = port_ ? base::JoinHostPort(base::SplitHostPort(opts_.listen)->host, uint16_t(port_)) : opts_.listen;
  int bound = 0;
  b.AddListeningPort(listen, grpc::SslServerCredentials(ssl), &bound);
  b.RegisterCallbackGenericService(box->service.get());
  // Accept the client's idle pings: with the server defaults it answers the third with GOAWAY
  // "too_many_pings" and the client's connection falls to idle.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings may come as often as once a second without data, and zero strikes below means that more
  // frequent ones do not close the connection either.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  box->server = b.BuildAndStart();
  // `bound` is filled in by BuildAndStart and stays 0 when the port could not be taken.
  if (!box->server || bound == 0) return std::unexpected(base::Error("cloud double: cannot listen on " + listen));
  port_ = bound;
  {
    base::MutexLock lk(impl_->mu);
    // Must be cleared before the push loop starts, or the loop would return at once after a
    // restart.
    impl_->stopping = false;
  }
  {
    base::MutexLock lk(boxMu_);
    box_ = std::move(box);
  }
  // Stop ends the loop, so each start needs a new one. The task holds the Impl itself and not this
  // object.
  if (opts_.harmlessPushInterval.count() > 0)
    impl_->tasks.Go([impl = impl_, iv = opts_.harmlessPushInterval] { impl->HarmlessLoop(iv); });
  return {};
}

void CloudDouble::Stop() {
  {
    base::MutexLock lk(impl_->mu);
    // Set first, to release delayed answers and the push loop that Stop waits for further down.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  std::unique_ptr<ServerBox> box;
  {
    base::MutexLock lk(boxMu_);
    // Taken out under the lock, so a second Stop, such as the destructor's after an explicit one,
    // finds nothing and returns.
    box = std::move(box_);
  }
  if (!box) return;
  // An open stream would otherwise hold Shutdown until its one second is over and the call is
  // cancelled.
  EndStreams(grpc::StatusCode::UNAVAILABLE);
  box->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  box->server->Wait();
  // Without this wait, an old push loop could miss the stop and run on beside the one a restart
  // creates.
  impl_->tasks.Wait();
}

// Meant to follow Stop.
base::Status CloudDouble::Restart() { return Serve(); }

CloudDouble::~CloudDouble() { Stop(); }

// Reports the port really bound, which differs from the option when that asked for port 0.
std::string CloudDouble::Address() const {
  auto hp = base::SplitHostPort(opts_.listen);
  return base::JoinHostPort(hp ? hp->host : "127.0.0.1", uint16_t(port_));
}

void CloudDouble::AddNetwork(NetworkSeed n) {
  base::MutexLock lk(impl_->mu);
  // Copied before `n` is moved into the state, as it is still needed as the key.
  std::string uuid = n.uuid;
  NetworkState st;
  st.seed = std::move(n);
  impl_->networks[uuid] = std::move(st);
}
bool CloudDouble::SetRelays(const std::string& uuid, std::vector<std::string> relays) {
  base::MutexLock lk(impl_->mu);
  auto it = impl_->networks.find(uuid);
  if (it == impl_->networks.end()) return false;
  it->second.seed.relays = std::move(relays);
  return true;
}
void CloudDouble::SetBindCode(const std::string& code, int64_t deviceId) {
  base::MutexLock lk(impl_->mu);
  impl_->bindCodes[code] = deviceId;
}
void CloudDouble::SetQuickAccess(std::vector<pb::QuickAccess> list) {
  base::MutexLock lk(impl_->mu);
  impl_->quickAccess = std::move(list);
}
// The text is stored as it is; nothing parses it here.
void CloudDouble::SetDeviceTunnelJSON(std::string json) {
  base::MutexLock lk(impl_->mu);
  impl_->deviceTunnelJSON = std::move(json);
}
// Replaces the earlier addresses instead of adding to them.
void CloudDouble::SetConflictAddresses(std::vector<std::string> addrs) {
  base::MutexLock lk(impl_->mu);
  impl_->conflictAddrs.assign(addrs.begin(), addrs.end());
}
// Has no effect unless the options set a positive push interval, since no loop runs otherwise.
void CloudDouble::SetHarmlessPush(bool on) {
  base::MutexLock lk(impl_->mu);
  impl_->harmless = on;
}
void CloudDouble::SetMemberPushes(bool on) {
  base::MutexLock lk(impl_->mu);
  impl_->memberPushes = on;
}
base::Result<std::pair<std::string, int>> CloudDouble::AddMember(const std::string& networkUuid, const MemberSeed& m) {
  Member member;
  member.nodeId = m.nodeId;
  member.ip = m.ip;
  member.p2pId = m.p2pId;
  member.status = m.status;
  member.name = m.name;
  return impl_->AddMember(networkUuid, std::move(member));
}
// Writes members and the next host number per network, in the form RestoreMembers reads. Seed data
// such as relays is not included.
nlohmann::json CloudDouble::MembersJSON() const {
  base::MutexLock lk(impl_->mu);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [uuid, n] : impl_->networks) {
    auto members = nlohmann::json::array();
    for (const auto& [id, m] : n.members)
      members.push_back({{"node_id", m.nodeId}, {"ip", m.ip}, {"p2p_id", m.p2pId}, {"endpoint", m.endpoint},
                         {"status", m.status}, {"name", m.name}, {"version", m.version}, {"os", m.os},
                         {"arch", m.arch}});
    out[uuid] = {{"next_host", n.nextHost}, {"members", members}};
  }
  return out;
}

// The networks must be added first, as saved ones with an unknown uuid are skipped. Members are
// merged by node id, and on an error those already read stay.
base::Status CloudDouble::RestoreMembers(const nlohmann::json& kept) {
  if (!kept.is_object()) return base::Fail("members: not an object");
  base::MutexLock lk(impl_->mu);
  for (const auto& [uuid, saved] : kept.items()) {
    auto it = impl_->networks.find(uuid);
    if (it == impl_->networks.end() || !saved.is_object()) continue;
    auto& n = it->second;
    const auto members = saved.value("members", nlohmann::json::array());
    if (!members.is_array()) return base::Fail("members of " + uuid + ": not a list");
    for (const auto& j : members) {
      if (!j.is_object()) return base::Fail("members of " + uuid + ": not a member");
      // A field that is missing or not a string reads as empty, so one odd field does not fail the
      // restore.
      auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
      Member m{.nodeId = text("node_id"), .ip = text("ip"), .p2pId = text("p2p_id"), .endpoint = text("endpoint"),
               .status = text("status"), .name = text("name"), .version = text("version"), .os = text("os"),
               .arch = text("arch")};
      if (m.nodeId.empty()) continue;
      if (m.status.empty()) m.status = "online";
      n.members[m.nodeId] = std::move(m);
    }
    const auto next = saved.value("next_host", nlohmann::json());
    // The counter never goes back: with 10 in the model, a saved 7 leaves 10 and a saved 12 gives
    // 12. A missing or negative value is ignored.
    if (next.is_number_unsigned()) n.nextHost = std::max(n.nextHost, next.get<uint32_t>());
  }
  return {};
}

// Takes the bytes unchecked; SetReplyJSON is the way that checks them against the reply type.
void CloudDouble::SetReply(const std::string& procedure, std::string replyBytes) {
  base::MutexLock lk(impl_->mu);
  impl_->replies[procedure] = std::move(replyBytes);
}
base::Status CloudDouble::SetReplyJSON(const std::string& procedure, const std::string& json) {
  auto t = ProcedureTypes().find(procedure);
  if (t == ProcedureTypes().end()) return std::unexpected(base::Error("unknown procedure " + procedure));
  auto m = NewMessage(t->second.reply);
  if (!m) return std::unexpected(base::Error("reply type not linked: " + std::string(t->second.reply)));
  // A text that does not fit the type is refused before anything is stored, so an earlier reply
  // stays in force.
  if (auto st = google::protobuf::util::JsonStringToMessage(json, m.get()); !st.ok())
    return std::unexpected(base::Error("reply of " + procedure + ": " + st.ToString()));
  SetReply(procedure, m->SerializeAsString());
  return {};
}

void CloudDouble::ClearReply(const std::string& procedure) {
  base::MutexLock lk(impl_->mu);
  impl_->replies.erase(procedure);
}
// One fault per procedure, under its short name; it applies to each call until cleared or
// replaced.
void CloudDouble::SetFault(const std::string& procedure, Fault f) {
  base::MutexLock lk(impl_->mu);
  impl_->faults[procedure] = std::move(f);
}
void CloudDouble::ClearFault(const std::string& procedure) {
  base::MutexLock lk(impl_->mu);
  impl_->faults.erase(procedure);
}
void CloudDouble::SetStreamMode(StreamMode m, Fault refusal) {
  base::MutexLock lk(impl_->mu);
  impl_->streamMode = m;
  impl_->refusal = std::move(refusal);
}

int CloudDouble::Push(const std::string& nodeId, const pb::StreamResponse& push) { return impl_->Push(nodeId, push); }

// False for a stream that is unknown, ended, closing or silent.
bool CloudDouble::PushTo(uint64_t streamId, const pb::StreamResponse& push) {
  base::MutexLock lk(impl_->streamsMu);
  auto it = impl_->open.find(streamId);
  return it != impl_->open.end() && it->second->Mode() != StreamMode::Silent && it->second->Push(push);
}

void CloudDouble::EndStreams(grpc::StatusCode code) {
  base::MutexLock lk(impl_->streamsMu);
  // Close does not remove entries: that happens in OnDone, which needs `streamsMu` and so cannot
  // disturb this loop.
  for (auto& [id, r] : impl_->open) r->Close(grpc::Status(code, "stream ended by the double"));
}

std::vector<CallRecord> CloudDouble::Calls(const std::string& procedure) const {
  base::MutexLock lk(impl_->mu);
  if (procedure.empty()) return impl_->calls;
  std::vector<CallRecord> out;
  for (const auto& c : impl_->calls)
    if (c.method == Method(procedure)) out.push_back(c);
  return out;
}

std::vector<StreamRecord> CloudDouble::Streams() const {
  base::MutexLock lk(impl_->mu);
  return impl_->streams;
}

// Calls on one connection share a peer, so the size of the set tells how many connections the
// clients used.
std::set<std::string> CloudDouble::Peers() const {
  base::MutexLock lk(impl_->mu);
  std::set<std::string> out;
  for (const auto& c : impl_->calls) out.insert(c.peer);
  for (const auto& s : impl_->streams) out.insert(s.peer);
  return out;
}

bool CloudDouble::WaitCalls(const std::string& procedure, size_t n, Duration timeout) const {
  base::MutexLock lk(impl_->mu);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // After the time runs out the loop counts once more, so a call arriving at the last moment is
  // not missed. The count covers all calls since the start, not just those made during the wait.
  for (bool last = false;; last = !impl_->cv.WaitUntil(impl_->mu, until)) {
    size_t k = 0;
    for (const auto& c : impl_->calls)
      if (procedure.empty() || c.method == Method(procedure)) ++k;
    if (k >= n) return true;
    if (last) return false;
  }
}

bool CloudDouble::WaitStreams(size_t open, Duration timeout) const {
  base::MutexLock lk(impl_->mu);
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (bool last = false;; last = !impl_->cv.WaitUntil(impl_->mu, until)) {
    size_t k = 0;
    // Counts the streams open at this moment; ended and refused ones add 0.
    for (const auto& s : impl_->streams) k += s.open;
    if (k >= open) return true;
    if (last) return false;
  }
}

// Overwrites any certificate and key in `o` with the server pair from ProcessPki.
base::Result<std::unique_ptr<CloudDouble>> StartTrusted(CloudDouble::Options o) {
  const auto& pki = ProcessPki();
  o.certPem = pki.server.certPem;
  o.keyPem = pki.server.keyPem;
  return CloudDouble::Start(std::move(o));
}

}  // namespace clouddouble
