/*
 * Builds a session over a connection and forwards its calls to a shared core, which holds the
 * state and runs the tasks until Close ends them.
 */
#include "p2p-vendral/transport/mux/mux.h"

#include "p2p-vendral/transport/mux/core.h"

namespace vendral::transport::mux {

Result<std::shared_ptr<Session>> Session::Client(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<std::shared_ptr<Session>> Session::Server(base::ConnPtr conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

// The role decides the stream ids: a client opens 1, 3, 5, a server 2, 4, 6.
Result<std::shared_ptr<Session>> Session::Start(base::ConnPtr conn, Config cfg, bool client) {
  if (!conn) return base::Fail("no connection");
  // Checked before the core exists, so a bad setting such as a zero AcceptBacklog starts no task.
  if (auto st = VerifyConfig(cfg); !st) return base::Fail(st.error());
  std::shared_ptr<Session> s(new Session());
  s->core_ = std::make_shared<detail::Core>(std::move(conn), std::move(cfg), client);
  s->core_->Start();
  return s;
}

Session::~Session() { (void)Close(); }

Status Session::Close() {
  // Null if building the core threw in Start, since the destructor still comes through here.
  if (!core_) return {};
  // Exit goes first: it tells the tasks to end, and WaitTasks then waits for them.
  core_->Exit(ErrSessionShutdown);
  core_->WaitTasks();
  return {};
}

Result<StreamPtr> Session::OpenStream(const base::Context& ctx) { return core_->Open(ctx); }
Result<StreamPtr> Session::AcceptStream(const base::Context& ctx) { return core_->Accept(ctx); }
Status Session::SetAcceptNotify(Stream::Notification notify) { return core_->SetAcceptNotify(std::move(notify)); }
Status Session::GoAway() { return core_->GoAway(); }
Result<nanoseconds> Session::Ping() { return core_->Ping(); }
bool Session::IsClosed() const { return core_->IsShutdown(); }
std::optional<Error> Session::CloseReason() const { return core_->Reason(); }
bool Session::WaitClosed(nanoseconds d) const { return core_->WaitShutdown(d); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
nanoseconds Session::RTT() const { return nanoseconds(core_->rtt_ns_.load()); }
bool Session::IsClient() const { return core_->client_; }
// The reference points into the core; copy the pointer to keep the connection longer.
const base::ConnPtr& Session::Conn() const { return core_->conn_; }

}  // namespace vendral::transport::mux
