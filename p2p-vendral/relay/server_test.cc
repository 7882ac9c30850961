// The relay server against a raw-byte client: every refusal of the link handshake and of a
// tunnel request, the bytes the target sees, and the splice.
#include "p2p-vendral/relay/server.h"

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"
#include "p2p-vendral/auth/auth.h"
#include "p2p-vendral/connection/link/serial_pool.h"
#include "p2p-vendral/connection/link/session.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/connection/wire/relay_protocol.h"
#include "base/workers.h"
#include "p2p-vendral/transport/kcp/transport.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/transport/websocket/websocket.h"
#include "tests/support/accept_faults.h"
#include "tests/support/admission_steps.h"
#include "tests/support/dial_from.h"
#include "tests/support/kcp_forge.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/task_limit.h"
#include "tests/support/threads.h"

namespace vendral::relay {
namespace {

using transport::mux::StreamPtr;
constexpr auto kBound = std::chrono::seconds(10);

struct Node {
  crypto::KeyPair kp;
  std::string id;
  std::shared_ptr<auth::Manager> auth;
};

// A node as its controller sets it up: its own ID registered under its own public key.
Node MakeNode(base::Clock& clock = base::Clock::Real()) {
  Node n;
  auto kp = crypto::GenerateKeyPair();
  EXPECT_TRUE(kp.has_value());
  n.kp = *kp;
  n.id = crypto::NodeIDFromPublicKey(n.kp.public_key);
  n.auth = auth::Manager::NewManager(auth::MemoryPSKStore::NewMemoryPSKStore(), clock);
  EXPECT_TRUE(n.auth->AddPeer(n.id, n.kp.public_key).has_value());
  return n;
}

void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

std::vector<uint8_t> HandshakeBytes(const std::string& id, const std::vector<uint8_t>& token) {
  std::vector<uint8_t> b;
  PutU32(b, static_cast<uint32_t>(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  PutU32(b, static_cast<uint32_t>(token.size()));
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

std::vector<uint8_t> Token(const Node& n) {
  auto t = n.auth->GenerateToken(n.id);
  EXPECT_TRUE(t.has_value());
  return t.value_or(std::vector<uint8_t>{});
}

base::Status WriteAll(base::Conn& c, std::span<const uint8_t> b) {
  while (!b.empty()) {
    auto n = c.Write(b);
    if (!n) return base::Fail(n.error());
    b = b.subspan(*n);
  }
  return base::Ok();
}

// Everything the peer sends until it closes, within the bound.
std::vector<uint8_t> ReadToEnd(base::Conn& c) {
  (void)c.SetReadDeadline(base::SteadyClock::now() + kBound);
  std::vector<uint8_t> out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_FALSE(n.error().Is(base::ErrTimeout)) << "peer did not close";
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return out;
}

std::vector<uint8_t> ReadN(base::Conn& c, size_t n) {
  (void)c.SetReadDeadline(base::SteadyClock::now() + kBound);
  std::vector<uint8_t> out(n);
  auto st = base::ReadFull(c, out);
  EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());
  return out;
}

template <class F>
bool WaitUntil(F f) {
  const auto end = base::SteadyClock::now() + kBound;
  while (base::SteadyClock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// A node's relay link as a client speaks it: handshake, then the multiplexer in the client role.
struct Link {
  base::ConnPtr conn;
  std::shared_ptr<transport::mux::Session> mux;

  StreamPtr Open() {
    auto s = mux->OpenStream();
    EXPECT_TRUE(s.has_value());
    return s.value_or(nullptr);
  }
  StreamPtr Accept() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    auto s = mux->AcceptStream(ctx);
    cancel();
    EXPECT_TRUE(s.has_value()) << fmt::format("{}", s.error());
    return s.value_or(nullptr);
  }
  void Close() {
    if (mux) (void)mux->Close();
  }
};

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crypto::InitSodium().has_value());
    svc_ = Service::NewService(base::Background());
    ServiceTimeouts t;
    t.handshakeRead = std::chrono::milliseconds(300);
    t.targetAnswer = std::chrono::milliseconds(300);
    svc_->SetTimeouts(t);
    blocklist_ = std::make_shared<PeerBlocklist>();
    svc_->SetBlocklist(blocklist_);
  }
  void TearDown() override {
    for (auto& l : links_) l.Close();
    (void)svc_->Stop();
    for (auto& t : kcpClients_) (void)t->Close();
  }

  void StartOn(const std::string& addr) {
    auto st = svc_->Start(addr);
    ASSERT_TRUE(st.has_value()) << fmt::format("{}", st.error());
    auto [proto, a, ok] = svc_->ListenInfo();
    ASSERT_TRUE(ok);
    proto_ = proto;
    addr_ = a;
  }

  base::ConnPtr Dial() {
    if (proto_ == "kcp") {
      // Each node has a UDP socket of its own, as two real nodes would.
      auto t = transport::kcp::Transport::NewTransport(transport::kcp::DefaultConfig());
      EXPECT_TRUE(t->Bind("127.0.0.1:0").has_value());
      kcpClients_.push_back(t);
      auto c = t->Dial(addr_);
      EXPECT_TRUE(c.has_value());
      return c.value_or(nullptr);
    }
    if (proto_ == "ws") {
      auto c = transport::websocket::Transport({}, {}).Dial("ws://" + addr_);
      EXPECT_TRUE(c.has_value());
      return c.value_or(nullptr);
    }
    auto c = base::DialTCP(base::Background(), addr_, kBound);
    EXPECT_TRUE(c.has_value());
    return c.has_value() ? base::ConnPtr(*c) : nullptr;
  }

  // Over `conn` when given, else over a new connection.
  Link Connect(const Node& n, base::ConnPtr conn = nullptr) {
    Link l;
    l.conn = conn ? std::move(conn) : Dial();
    bytepool::Pool pool;
    (void)l.conn->SetDeadline(base::SteadyClock::now() + kBound);
    auto st = connection::sendRelayHandshake(*l.conn, *n.auth, n.id, pool, logger::NewLogger("relay"));
    EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());
    (void)l.conn->SetDeadline(base::kNoDeadline);
    auto m = transport::mux::Session::Client(l.conn, connection::muxConfigFor(proto_, logger::NewLogger("session")));
    EXPECT_TRUE(m.has_value());
    l.mux = *m;
    links_.push_back(l);
    return l;
  }

  // Connects and waits until the relay has registered this very link.
  Link Register(const Node& n) {
    auto before = svc_->registeredSession(n.id);
    Link l = Connect(n);
    EXPECT_TRUE(WaitUntil([&] {
      auto s = svc_->registeredSession(n.id);
      return s != nullptr && s != before;
    }));
    return l;
  }

  // Two nodes registered on a relay started on `addr`.
  struct TwoNodes {
    Node a, b;
    Link la, lb;
  };
  TwoNodes StartWithTwoNodes(const std::string& addr) {
    StartOn(addr);
    TwoNodes n{MakeNode(), MakeNode(), {}, {}};
    n.la = Register(n.a);
    n.lb = Register(n.b);
    return n;
  }

  // A tunnel from A's link to node `b` on its link `lb`, accepted by B: A's end and B's.
  std::pair<StreamPtr, StreamPtr> OpenTunnel(Link& la, Link& lb, const Node& b) {
    StreamPtr atA, atB;
    std::thread target([&] {
      atB = lb.Accept();
      if (!atB) return;
      (void)connection::readResponse(*atB);
      (void)connection::readPeerID4(*atB, bytepool::Pool::Default());
      EXPECT_TRUE(connection::sendRelayConnectResponseStream(*atB, connection::kMsgConnectAccept).has_value());
    });
    atA = la.Open();
    auto st = atA ? connection::requestRelayTunnel(*atA, b.id, bytepool::Pool::Default(), logger::NewLogger("relay"))
                  : base::Status(base::Fail("no stream"));
    target.join();
    EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());
    return {atA, atB};
  }

  std::shared_ptr<Service> svc_;
  std::shared_ptr<PeerBlocklist> blocklist_;
  std::vector<std::shared_ptr<transport::kcp::Transport>> kcpClients_;
  std::string proto_, addr_;
  std::vector<Link> links_;
};

TEST_F(RelayServerTest, LinkHandshakeRefusalsAnswerOneAndClose) {
  StartOn("tcp://127.0.0.1:0");
  Node good = MakeNode();
  Node blocked = MakeNode();
  blocklist_->Block({blocked.id});
  Node other = MakeNode();
  // A token for good.id made under another node's key.
  ASSERT_TRUE(other.auth->AddPeer(good.id, other.kp.public_key).has_value());
  auto forged = other.auth->GenerateToken(good.id);
  ASSERT_TRUE(forged.has_value());
  // A token made 301 s ago.
  base::FakeClock past(base::Clock::Real().WallNow() - std::chrono::seconds(301));
  Node stale = MakeNode(past);
  stale.id = good.id;
  ASSERT_TRUE(stale.auth->AddPeer(good.id, good.kp.public_key).has_value());
  // A well-formed name that is not a node ID.
  ASSERT_TRUE(other.auth->AddPeer("relayclient", other.kp.public_key).has_value());
  auto notNodeToken = other.auth->GenerateToken("relayclient");
  ASSERT_TRUE(notNodeToken.has_value());

  // The relay's own node, whose ID nobody else may take.
  Node self = MakeNode();
  svc_->SetNodeID(self.id);

  const std::vector<uint8_t> anyToken(72, 7);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool closeWrite = false;  // the client ends its side after the bytes
  };
  std::vector<Case> cases = {
      {"peer ID length zero", {0, 0, 0, 0}},
      {"peer ID length 256, refused before any ID byte", {0, 0, 1, 0}},
      {"address instead of an ID", HandshakeBytes("10.0.0.1:4000", anyToken)},
      {"slash", HandshakeBytes("a/b", anyToken)},
      {"space", HandshakeBytes("a b", anyToken)},
      {"control character", HandshakeBytes("a\tb", anyToken)},
      {"blocked peer", HandshakeBytes(blocked.id, Token(blocked))},
      {"the relay's own ID, with its own valid token", HandshakeBytes(self.id, Token(self))},
      {"token length zero", HandshakeBytes(good.id, {})},
      {"token length 1025", HandshakeBytes(good.id, std::vector<uint8_t>(1025, 1))},
      {"token under another key", HandshakeBytes(good.id, *forged)},
      {"token 301 s old", HandshakeBytes(good.id, Token(stale))},
      {"name that is not a node ID", HandshakeBytes("relayclient", *notNodeToken)},
      {"silent client", {}},
      {"truncated token", {}, true},
  };
  cases.back().bytes = HandshakeBytes(good.id, Token(good));
  cases.back().bytes.resize(cases.back().bytes.size() - 30);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WriteAll(*conn, c.bytes).has_value());
    if (c.closeWrite) (void)std::static_pointer_cast<base::SocketConn>(conn)->CloseWrite();
    EXPECT_EQ(ReadToEnd(*conn), std::vector<uint8_t>{connection::kLinkRejected});
    EXPECT_EQ(svc_->registeredSession(good.id), nullptr);
  }

  // The same node with a fresh token of its own is admitted.
  auto conn = Dial();
  ASSERT_TRUE(WriteAll(*conn, HandshakeBytes(good.id, Token(good))).has_value());
  EXPECT_EQ(ReadN(*conn, 1), std::vector<uint8_t>{connection::kLinkAccepted});
  EXPECT_TRUE(WaitUntil([&] { return svc_->registeredSession(good.id) != nullptr; }));
}

// Each request on a fresh stream of A's link; B plays the target as the case says.
TEST_F(RelayServerTest, TunnelRequestRefusalsAndAnswers) {
  StartOn("tcp://127.0.0.1:0");
  Node a = MakeNode(), b = MakeNode(), c = MakeNode(), stranger = MakeNode();
  Link la = Register(a);
  Link lb = Register(b);
  Register(c);

  enum class Target { kNotAsked, kAnswer, kClose, kSilent };
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    Target target;
    uint8_t targetAnswer;
    std::vector<uint8_t> wantAtA;  // what A reads until the relay closes its stream
    std::string block;             // blocked for this case only
  };
  auto frame = [](const std::string& id) {
    std::vector<uint8_t> f;
    PutU32(f, static_cast<uint32_t>(id.size()));
    f.insert(f.end(), id.begin(), id.end());
    return f;
  };
  const std::vector<Case> cases = {
      {"target is the source itself", frame(a.id), Target::kNotAsked, 0, {connection::kMsgConnectReject}, ""},
      {"no link for the target", frame(stranger.id), Target::kNotAsked, 0, {connection::kMsgConnectReject}, ""},
      {"target blocked", frame(c.id), Target::kNotAsked, 0, {connection::kMsgConnectReject}, c.id},
      {"source blocked", frame(b.id), Target::kNotAsked, 0, {connection::kMsgConnectReject}, a.id},
      {"frame length 0", {0, 0, 0, 0}, Target::kNotAsked, 0, {}, ""},
      {"frame length 1025", {0, 0, 4, 1}, Target::kNotAsked, 0, {}, ""},
      {"target rejects", frame(b.id), Target::kAnswer, connection::kMsgConnectReject, {connection::kMsgConnectReject}, ""},
      {"target answers an unknown byte", frame(b.id), Target::kAnswer, 0x42, {0x42}, ""},
      {"target closes before answering", frame(b.id), Target::kClose, 0, {connection::kMsgConnectReject}, ""},
      {"target never answers", frame(b.id), Target::kSilent, 0, {connection::kMsgConnectReject}, ""},
  };
  std::vector<uint8_t> wantRequest = {connection::kMsgConnectRequest};
  PutU32(wantRequest, static_cast<uint32_t>(a.id.size()));
  wantRequest.insert(wantRequest.end(), a.id.begin(), a.id.end());

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (!tc.block.empty()) blocklist_->Block({tc.block});
    std::thread target;
    if (tc.target != Target::kNotAsked) {
      target = std::thread([&] {
        StreamPtr s = lb.Accept();
        ASSERT_TRUE(s);
        EXPECT_EQ(ReadN(*s, wantRequest.size()), wantRequest);
        if (tc.target == Target::kAnswer) {
          ASSERT_TRUE(connection::sendRelayConnectResponseStream(*s, tc.targetAnswer).has_value());
          EXPECT_TRUE(ReadToEnd(*s).empty());  // the relay closes B's stream too
        } else if (tc.target == Target::kClose) {
          (void)s->Close();
        } else {
          EXPECT_TRUE(ReadToEnd(*s).empty());  // closed by the relay once its answer limit passed
        }
      });
    }
    StreamPtr s = la.Open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(WriteAll(*s, tc.frame).has_value());
    EXPECT_EQ(ReadToEnd(*s), tc.wantAtA);
    if (target.joinable()) target.join();
    if (!tc.block.empty()) blocklist_->Unblock({tc.block});
  }
  // Every failure was confined to its stream: both links are still registered and active.
  EXPECT_TRUE(svc_->registeredSession(a.id)->IsActive());
  EXPECT_TRUE(svc_->registeredSession(b.id)->IsActive());
}

// Accepted requests on each transport the relay listens with: bytes cross unchanged both ways,
// two tunnels between the same nodes run independently, and a close on one side ends the other.
class RelaySpliceTest : public RelayServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(RelaySpliceTest, AcceptedTunnelsCarryBytesUnchangedAndEndTogether) {
  auto [a, b, la, lb] = StartWithTwoNodes(GetParam());

  auto [a1, b1] = OpenTunnel(la, lb, b);
  auto [a2, b2] = OpenTunnel(la, lb, b);
  ASSERT_TRUE(a1 && b1 && a2 && b2);

  std::vector<uint8_t> big(200 * 1024);
  std::mt19937 rng(7);
  for (auto& x : big) x = static_cast<uint8_t>(rng());
  std::thread writer([&] { EXPECT_TRUE(WriteAll(*a1, big).has_value()); });
  EXPECT_EQ(ReadN(*b1, big.size()), big);
  writer.join();
  const std::vector<uint8_t> back = {1, 2, 3, 0x11, 0x12, 0};
  ASSERT_TRUE(WriteAll(*b1, back).has_value());
  EXPECT_EQ(ReadN(*a1, back.size()), back);

  // B ends the first tunnel: A's side ends, the second tunnel is untouched.
  (void)b1->Close();
  EXPECT_TRUE(ReadToEnd(*a1).empty());
  ASSERT_TRUE(WriteAll(*a2, back).has_value());
  EXPECT_EQ(ReadN(*b2, back.size()), back);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelaySpliceTest,
                         ::testing::Values("tcp://127.0.0.1:0", "kcp://127.0.0.1:0", "ws://127.0.0.1:0"),
                         [](const auto& info) { return info.param.substr(0, info.param.find(':')); });

// The optional hooks see every spliced byte, for the pair in request order, and one flush.
TEST_F(RelayServerTest, TrafficHooksCountEverySplicedByte) {
  struct Recorder : TrafficRecorder {
    base::Mutex mu;
    std::map<std::pair<std::string, std::string>, int64_t> bytes;
    std::vector<std::pair<std::string, std::string>> flushed;
    base::Status FlushPair(const base::Context&, const std::string& a, const std::string& b) override {
      base::MutexLock lk(mu);
      flushed.emplace_back(a, b);
      return base::Ok();
    }
    void RecordPairBytes(const std::string& a, const std::string& b, int64_t n) override {
      base::MutexLock lk(mu);
      bytes[{a, b}] += n;
    }
  };
  auto rec = std::make_shared<Recorder>();
  (void)svc_->Stop();
  svc_ = Service::NewServiceWithMetricsAndTraffic(base::Background(), nullptr, rec);
  StartOn("tcp://127.0.0.1:0");
  Node a = MakeNode(), b = MakeNode();
  Link la = Register(a);
  Link lb = Register(b);
  auto [atA, atB] = OpenTunnel(la, lb, b);
  ASSERT_TRUE(atA && atB);
  const std::vector<uint8_t> there(3000, 1), back(500, 2);
  ASSERT_TRUE(WriteAll(*atA, there).has_value());
  EXPECT_EQ(ReadN(*atB, there.size()), there);
  ASSERT_TRUE(WriteAll(*atB, back).has_value());
  EXPECT_EQ(ReadN(*atA, back.size()), back);
  (void)atA->Close();
  EXPECT_TRUE(ReadToEnd(*atB).empty());
  ASSERT_TRUE(WaitUntil([&] {
    base::MutexLock lk(rec->mu);
    return !rec->flushed.empty();
  }));
  base::MutexLock lk(rec->mu);
  EXPECT_EQ(rec->flushed, (std::vector<std::pair<std::string, std::string>>{{a.id, b.id}}));
  EXPECT_EQ(rec->bytes, (std::map<std::pair<std::string, std::string>, int64_t>{{{a.id, b.id}, 3500}}));
}

// A target ID is client input: one that no node could register under is logged quoted, so
// control characters in it cannot forge log lines.
TEST_F(RelayServerTest, UnregistrableTargetIDsAreLoggedQuoted) {
  ServiceTimeouts t;
  t.targetWait = std::chrono::milliseconds(200);
  svc_->SetTimeouts(t);
  StartOn("tcp://127.0.0.1:0");
  base::Mutex mu;
  std::vector<std::string> lines;
  logger::SetCallbackSink([&](const logger::CallbackRecord& r) {
    base::MutexLock lk(mu);
    lines.push_back(r.Message);
  });
  Node a = MakeNode();
  Link la = Register(a);
  const std::string forged = "x\n2026-01-01 INFO relay forged";
  std::vector<uint8_t> f;
  PutU32(f, static_cast<uint32_t>(forged.size()));
  f.insert(f.end(), forged.begin(), forged.end());
  StreamPtr s = la.Open();
  ASSERT_TRUE(WriteAll(*s, f).has_value());
  EXPECT_EQ(ReadToEnd(*s), std::vector<uint8_t>{connection::kMsgConnectReject});
  logger::ClearCallbackSink();
  base::MutexLock lk(mu);
  bool quoted = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    quoted = quoted || l.find(base::Quote(forged)) != std::string::npos;
  }
  EXPECT_TRUE(quoted);
}

TEST_F(RelayServerTest, TargetThatRegistersDuringTheWaitIsReached) {
  StartOn("tcp://127.0.0.1:0");
  Node a = MakeNode(), b = MakeNode();
  Link la = Register(a);
  StreamPtr s = la.Open();
  ASSERT_TRUE(s);
  std::vector<uint8_t> f;
  PutU32(f, static_cast<uint32_t>(b.id.size()));
  f.insert(f.end(), b.id.begin(), b.id.end());
  ASSERT_TRUE(WriteAll(*s, f).has_value());
  // B connects only now; the relay is still looking for it.
  Link lb = Register(b);
  StreamPtr atB = lb.Accept();
  ASSERT_TRUE(atB);
  EXPECT_EQ(ReadN(*atB, 1), std::vector<uint8_t>{connection::kMsgConnectRequest});
  ASSERT_TRUE(connection::readPeerID4(*atB, bytepool::Pool::Default()).has_value());
  ASSERT_TRUE(connection::sendRelayConnectResponseStream(*atB, connection::kMsgConnectAccept).has_value());
  EXPECT_EQ(ReadN(*s, 1), std::vector<uint8_t>{connection::kMsgConnectAccept});
}

// A connection from `ip` (a loopback address of its own, so each is a source of its own).
base::ConnPtr DialFrom(const std::string& ip, const std::string& to) {
  auto c = testsupport::DialTCPFrom(ip, to);
  EXPECT_TRUE(c.has_value()) << fmt::format("{}", c.error());
  return c.has_value() ? base::ConnPtr(*c) : nullptr;
}

// The handshake reply byte, or none when the relay says nothing within `wait`.
std::optional<uint8_t> Reply(base::Conn& c, base::Duration wait = kBound) {
  (void)c.SetReadDeadline(base::SteadyClock::now() + wait);
  std::array<uint8_t, 1> b{};
  if (auto n = c.Read(b); n && *n == 1) return b[0];
  return std::nullopt;
}

int Threads() { return vendral::testsupport::ThreadCount(); }

// A live registration is never taken over from another host: a stranger with a token of its
// own for a member's ID would otherwise receive that member's tunnels. The node itself links
// anew from the same host (its relay list dropped and re-added this relay): that newer link takes
// the registration over, and the older one leaves it in place when it ends.
TEST_F(RelayServerTest, LiveRegistrationIsTakenOverOnlyFromTheSameHost) {
  StartOn("tcp://127.0.0.1:0");
  Node a = MakeNode(), b = MakeNode();
  Link la = Register(a);
  Link old = Register(b);
  auto first = svc_->registeredSession(b.id);

  auto elsewhere = DialFrom("127.0.0.2", addr_);
  ASSERT_TRUE(WriteAll(*elsewhere, HandshakeBytes(b.id, Token(b))).has_value());
  EXPECT_EQ(ReadToEnd(*elsewhere), std::vector<uint8_t>{connection::kLinkRejected});
  EXPECT_EQ(svc_->registeredSession(b.id), first);

  Link newer = Register(b);
  auto current = svc_->registeredSession(b.id);
  // The tunnel reaches the newer link.
  auto [atA, atB] = OpenTunnel(la, newer, b);
  ASSERT_TRUE(atA && atB);

  // The older link ends: the registration stays with the newer one.
  old.Close();
  ASSERT_TRUE(current->IsActive());
  EXPECT_EQ(svc_->registeredSession(b.id), current);
  // The newer link ends by itself: it is unregistered without anyone asking for it, and the ID
  // is free for a link from anywhere.
  newer.Close();
  EXPECT_TRUE(WaitUntil([&] { return svc_->registeredSession(b.id) == nullptr; }));
  auto later = DialFrom("127.0.0.2", addr_);
  ASSERT_TRUE(WriteAll(*later, HandshakeBytes(b.id, Token(b))).has_value());
  EXPECT_EQ(ReadN(*later, 1), std::vector<uint8_t>{connection::kLinkAccepted});
}

// A link request from `ip` under a fresh node's key, and whether the relay accepted it (a link
// it does not accept is rejected, never left unanswered).
std::pair<base::ConnPtr, bool> LinkFrom(const std::string& addr, const std::string& ip) {
  Node n = MakeNode();
  auto c = DialFrom(ip, addr);
  if (!c) return {nullptr, false};
  (void)WriteAll(*c, HandshakeBytes(n.id, Token(n)));
  const auto reply = Reply(*c);
  if (reply == connection::kLinkAccepted) return {c, true};
  EXPECT_EQ(reply, connection::kLinkRejected) << ip;
  return {c, false};
}
void ExpectLinkSteps(const std::string& addr, const std::vector<testsupport::AdmissionStep>& steps,
                     const std::string& again) {
  testsupport::ExpectAdmissionSteps(steps, again, [&](const std::string& ip) { return LinkFrom(addr, ip); });
}

// Links that end as soon as they are accepted: the link's end runs on the pool while the relay
// is still setting the link up, and the set-up must not touch what the end has released (under
// ThreadSanitizer, a use after free in two of forty runs without the mend). Each comes from a
// source of its own, so the per-source and per-prefix bounds never refuse one.
TEST_F(RelayServerTest, LinksThatEndAsTheyAreAcceptedAreServedAndUnregistered) {
  StartOn("tcp://127.0.0.1:0");
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    Node n = MakeNode();
    auto c = DialFrom(fmt::format("127.1.{}.{}", i / 200, 1 + i % 200), addr_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(WriteAll(*c, HandshakeBytes(n.id, Token(n))).has_value());
    (void)c->Close();
    ids.push_back(n.id);
  }
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return !svc_->registeredSession(id); });
  }));
  // Every place the links held is given back (the end runs after the unregistration), and the
  // relay still links and carries.
  EXPECT_TRUE(WaitUntil([&] { return LinkFrom(addr_, "127.0.0.1").second; }));
  Node a = MakeNode(), b = MakeNode();
  Link la = Register(a), lb = Register(b);
  auto [atA, atB] = OpenTunnel(la, lb, b);
  EXPECT_TRUE(atA && atB);
}

// Links are bounded per source and in total; a link that ends frees its place.
TEST_F(RelayServerTest, LinksAreBoundedPerSourceAndInTotal) {
  ServiceLimits lim;
  lim.maxLinks = 4;
  lim.maxLinksPerSource = 3;
  svc_->SetLimits(lim);
  StartOn("tcp://127.0.0.1:0");
  ExpectLinkSteps(addr_,
                  {
                      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true},
                      {"127.0.0.1", false},  // the source's third link was its last
                      {"127.0.0.2", true},   // another source still gets in
                      {"127.0.0.3", false},  // four links in all
                  },
                  "127.0.0.3");
}

// Addresses of one /24 share its places: 40 addresses of one network no longer fill the relay.
// Loopback addresses are prefixes of their own, so the hosts here are TEST-NET addresses, all
// local inside a namespace of the test.
TEST_F(RelayServerTest, LinksAreBoundedPerPrefix) {
  auto ns = testsupport::LocalNetworks("relaypfx", {"198.51.100.0/24", "198.51.101.0/24"});
  if (!ns) GTEST_SKIP() << "needs root for a network namespace";
  ServiceLimits lim;
  lim.maxLinks = 100;
  lim.maxLinksPerSource = 2;
  lim.maxLinksPerPrefix = 3;
  svc_->SetLimits(lim);
  ns->Do([&] {
    StartOn("tcp://198.51.100.1:0");
    ExpectLinkSteps(addr_,
                    {
                        {"198.51.100.2", true}, {"198.51.100.2", true}, {"198.51.100.3", true},
                        {"198.51.100.3", false},  // the /24's three links are taken
                        {"198.51.100.77", false},
                        {"198.51.101.2", true},  // the next /24 has its own
                    },
                    "198.51.100.77");
    ASSERT_TRUE(svc_->Stop());
  });
}

// Threads besides the shared pools (the multiplexer's and the connection layer's), which are
// sized by cores and by what runs at once, not by links or tunnels. Counted by the pools' own
// figures: a thread that a pooled job starts carries the pool thread's name.
int ThreadsBesidesPools() {
  return Threads() - static_cast<int>(base::Workers::Shared().Threads()) -
         static_cast<int>(connection::SerialPool::Shared().Threads());
}

// A kcp first push of a made-up conversation (any source address will do) waits in kcp's own
// pool until its link request is whole: it takes none of the relay's handshake places and no
// thread, and a node registering from the same address gets in.
TEST_F(RelayServerTest, ForgedKCPOpeningsTakeNoHandshakePlace) {
  ServiceTimeouts t;  // as deployed: a silent handshake would hold its place for 10 s
  svc_->SetTimeouts(t);
  ServiceLimits lim;
  lim.maxHandshakesPerSource = 4;
  svc_->SetLimits(lim);
  StartOn("kcp://127.0.0.1:0");
  auto to = base::SockAddr::Parse(addr_);
  ASSERT_TRUE(to);
  const int threads = ThreadsBesidesPools();
  std::vector<std::shared_ptr<base::UDPConn>> forgers;
  for (uint32_t conv = 1; conv <= 16; ++conv) {
    auto u = base::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(u);
    ASSERT_TRUE((*u)->WriteTo(testsupport::ForgedKCPOpening(conv), *to));
    forgers.push_back(*u);
  }
  Node n = MakeNode();
  Link l = Connect(n);
  EXPECT_TRUE(WaitUntil([&] { return svc_->registeredSession(n.id) != nullptr; }));
  EXPECT_LE(ThreadsBesidesPools(), threads + 4) << vendral::testsupport::ThreadNames();
  l.Close();
}

// Relayed tunnels hold none of the relay's threads between bursts (they held two each, one per
// direction blocked on its read): 64 tunnels between two nodes leave the threads where they
// were, and each still carries bytes both ways, in its own order, afterwards.
TEST_F(RelayServerTest, ManyRelayedTunnelsKeepThreadsFlat) {
  auto [a, b, la, lb] = StartWithTwoNodes("tcp://127.0.0.1:0");
  const int before = ThreadsBesidesPools();
  std::vector<std::pair<StreamPtr, StreamPtr>> tunnels;
  for (int i = 0; i < 64; ++i) {
    tunnels.push_back(OpenTunnel(la, lb, b));
    ASSERT_TRUE(tunnels.back().first && tunnels.back().second) << i;
  }
  // The requests' own tasks end once their pairs are spliced.
  EXPECT_TRUE(WaitUntil([&] { return ThreadsBesidesPools() <= before + 4; }))
      << ThreadsBesidesPools() << " threads besides the pools, " << before << " before: "
      << vendral::testsupport::ThreadNames();
  for (size_t i = 0; i < tunnels.size(); ++i) {
    auto& [atA, atB] = tunnels[i];
    const std::vector<uint8_t> there = {uint8_t(i), 1, 2}, back = {uint8_t(i), 3};
    ASSERT_TRUE(WriteAll(*atA, there).has_value());
    ASSERT_TRUE(WriteAll(*atB, back).has_value());
    EXPECT_EQ(ReadN(*atB, there.size()), there) << i;
    EXPECT_EQ(ReadN(*atA, back.size()), back) << i;
  }
  EXPECT_LE(ThreadsBesidesPools(), before + 4) << vendral::testsupport::ThreadNames();
  // The end of one side still ends the other.
  (void)tunnels[0].second->Close();
  EXPECT_TRUE(ReadToEnd(*tunnels[0].first).empty());
}

// A stranger's link with a thousand streams that never say whom they want, with the process
// under a task limit a little above what it runs (as systemd's TasksMax puts one on the daemon):
// the streams hold no thread (each held one for the read limit, and a thread start failing at
// the limit ended the process), a request on the same link is still served, and each silent
// stream is closed at the read limit.
TEST_F(RelayServerTest, SilentStreamsHoldNoThreadEvenUnderATaskLimit) {
  ServiceTimeouts t;
  t.handshakeRead = std::chrono::seconds(2);
  t.targetAnswer = std::chrono::milliseconds(300);
  svc_->SetTimeouts(t);
  auto [a, b, la, lb] = StartWithTwoNodes("tcp://127.0.0.1:0");
  const int before = Threads();
  constexpr int kRoom = 96;
  vendral::testsupport::TaskLimit limit(kRoom);
  if (!limit.Active()) std::cerr << "no task limit (" << limit.Why() << "): threads are counted only\n";

  std::vector<StreamPtr> silent;
  // One short of the thousand streams a link may have open: the last asks for a tunnel.
  for (int i = 0; i < 999; ++i) {
    silent.push_back(la.Open());
    ASSERT_TRUE(silent.back()) << i;
  }
  // Accepted after every silent stream: the relay still serves the link.
  auto [atA, atB] = OpenTunnel(la, lb, b);
  ASSERT_TRUE(atA && atB);
  EXPECT_LE(Threads(), before + kRoom) << vendral::testsupport::ThreadNames();
  const std::vector<uint8_t> hello = {1, 2, 3};
  ASSERT_TRUE(WriteAll(*atA, hello).has_value());
  EXPECT_EQ(ReadN(*atB, hello.size()), hello);
  EXPECT_TRUE(ReadToEnd(*silent.front()).empty());
  EXPECT_TRUE(ReadToEnd(*silent.back()).empty());
}

// Complete requests take a pool task each, within a limit per link: one past it is refused at
// once (12) while the first still waits for its target's answer, and the link serves again once
// that one ended.
TEST_F(RelayServerTest, RequestsPastTheLinksLimitAreRefusedAtOnce) {
  ServiceTimeouts t;
  t.targetAnswer = std::chrono::seconds(30);
  svc_->SetTimeouts(t);
  ServiceLimits lim;
  lim.maxRequestsPerLink = 1;
  svc_->SetLimits(lim);
  auto [a, b, la, lb] = StartWithTwoNodes("tcp://127.0.0.1:0");
  std::vector<uint8_t> frame;
  PutU32(frame, static_cast<uint32_t>(b.id.size()));
  frame.insert(frame.end(), b.id.begin(), b.id.end());

  StreamPtr waiting = la.Open();
  ASSERT_TRUE(waiting && WriteAll(*waiting, frame).has_value());
  StreamPtr atB = lb.Accept();  // the relay's notice: the first request holds its task now
  ASSERT_TRUE(atB);
  StreamPtr refused = la.Open();
  ASSERT_TRUE(refused && WriteAll(*refused, frame).has_value());
  EXPECT_EQ(ReadToEnd(*refused), std::vector<uint8_t>{connection::kMsgConnectReject});

  (void)atB->Close();  // the target goes away: the first request is answered and ends
  EXPECT_EQ(ReadToEnd(*waiting), std::vector<uint8_t>{connection::kMsgConnectReject});
  auto [atA2, atB2] = OpenTunnel(la, lb, b);
  EXPECT_TRUE(atA2 && atB2);
}

// A receiver that reads nothing for a while stalls only its own tunnel: the sender's writes wait
// (more than both hops' windows hold is sent), another tunnel on the same links carries bytes
// meanwhile, and once the receiver reads, in small pieces, every byte comes in order.
TEST_F(RelayServerTest, SlowReceiverGetsEveryByteInOrderWithoutHoldingUpOthers) {
  auto [a, b, la, lb] = StartWithTwoNodes("tcp://127.0.0.1:0");
  auto [slowA, slowB] = OpenTunnel(la, lb, b);
  auto [otherA, otherB] = OpenTunnel(la, lb, b);
  ASSERT_TRUE(slowA && slowB && otherA && otherB);

  std::vector<uint8_t> big(16 << 20);
  std::mt19937 rng(11);
  for (auto& x : big) x = static_cast<uint8_t>(rng());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(*slowA, big).has_value());
    written = true;
  });
  for (int i = 0; i < 20; ++i) {
    const std::vector<uint8_t> ping = {uint8_t(i), 7, 7}, pong = {uint8_t(i), 9};
    ASSERT_TRUE(WriteAll(*otherA, ping).has_value());
    EXPECT_EQ(ReadN(*otherB, ping.size()), ping);
    ASSERT_TRUE(WriteAll(*otherB, pong).has_value());
    EXPECT_EQ(ReadN(*otherA, pong.size()), pong);
  }
  // Two windows of 4 MiB at most are on their way: the rest waits for the receiver.
  EXPECT_FALSE(written);

  (void)slowB->SetReadDeadline(base::SteadyClock::now() + 4 * kBound);
  std::vector<uint8_t> got;
  got.reserve(big.size());
  std::array<uint8_t, 1000> piece{};
  while (got.size() < big.size()) {
    auto n = slowB->Read(std::span(piece).first(std::min(piece.size(), big.size() - got.size())));
    ASSERT_TRUE(n.has_value()) << got.size() << ": " << fmt::format("{}", n.error());
    got.insert(got.end(), piece.begin(), piece.begin() + static_cast<long>(*n));
  }
  writer.join();
  EXPECT_TRUE(got == big) << "bytes differ from offset "
                          << std::distance(got.begin(), std::mismatch(got.begin(), got.end(), big.begin()).first);
}

// A receiver that never reads holds the relay's write to it (and the pool thread that writes) no
// longer than the write limit: its tunnel ends at both ends, while another tunnel on the same
// links carries bytes before and after.
TEST_F(RelayServerTest, ReceiverThatNeverReadsEndsOnlyItsOwnTunnelAtTheWriteLimit) {
  ServiceTimeouts t;
  t.handshakeRead = std::chrono::milliseconds(300);
  t.targetAnswer = std::chrono::milliseconds(300);
  t.spliceWrite = std::chrono::milliseconds(300);
  svc_->SetTimeouts(t);
  auto [a, b, la, lb] = StartWithTwoNodes("tcp://127.0.0.1:0");
  auto [stuckA, stuckB] = OpenTunnel(la, lb, b);
  auto [otherA, otherB] = OpenTunnel(la, lb, b);
  ASSERT_TRUE(stuckA && stuckB && otherA && otherB);
  auto exchange = [&, &otherA = otherA, &otherB = otherB](uint8_t i) {
    const std::vector<uint8_t> ping = {i, 7, 7}, pong = {i, 9};
    ASSERT_TRUE(WriteAll(*otherA, ping).has_value());
    EXPECT_EQ(ReadN(*otherB, ping.size()), ping);
    ASSERT_TRUE(WriteAll(*otherB, pong).has_value());
    EXPECT_EQ(ReadN(*otherA, pong.size()), pong);
  };

  // More than both hops' windows hold: the relay's write towards B waits, then gives up.
  std::vector<uint8_t> big(16 << 20, 5);
  std::atomic<bool> done{false};
  base::Status wrote;
  (void)stuckA->SetWriteDeadline(base::SteadyClock::now() + 6 * kBound);
  std::thread writer([&, &stuckA = stuckA] {
    wrote = WriteAll(*stuckA, big);
    done = true;
  });
  exchange(1);
  // The relay closes the tunnel at A's end too (held for good, A would wait for the bound here).
  EXPECT_TRUE(ReadToEnd(*stuckA).empty());
  EXPECT_FALSE(done.load()) << "the receiver's window took it all";
  (void)stuckA->Close();
  writer.join();
  EXPECT_FALSE(wrote.has_value());
  exchange(2);
}

// A stranger registering 1,500 times from one address gets its bounded share of links and no
// thread beyond it; silent connections hold no thread and are bounded too; other sources still
// get in, and the links' own tasks end when the stranger leaves.
TEST_F(RelayServerTest, StrangerRegisteringOverAndOverKeepsThreadsFlat) {
  StartOn("tcp://127.0.0.1:0");
  const ServiceLimits lim;
  auto others = ThreadsBesidesPools;
  const int before = others();

  int accepted = 0, afterFirstHundred = 0;
  std::vector<base::ConnPtr> held;
  for (int i = 0; i < 1500; ++i) {
    Node n = MakeNode();
    auto c = DialFrom("127.0.0.5", addr_);
    ASSERT_TRUE(WriteAll(*c, HandshakeBytes(n.id, Token(n))).has_value());
    auto r = Reply(*c);
    ASSERT_TRUE(r.has_value()) << i;
    if (*r == connection::kLinkAccepted) {
      ++accepted;
      held.push_back(c);
    } else {
      (void)c->Close();
    }
    if (i == 99) afterFirstHundred = others();
  }
  EXPECT_EQ(static_cast<size_t>(accepted), lim.maxLinksPerSource);
  // A link holds no thread: its multiplexer parks, its streams are reported to the shared pool.
  // Counted without the pools, which grow with what runs at once on a loaded machine, and waited
  // for: a pool thread that has just ended is still counted for an instant.
  EXPECT_TRUE(WaitUntil([&] { return others() <= afterFirstHundred + 2; })) << others() << " vs " << afterFirstHundred;
  EXPECT_TRUE(WaitUntil([&] { return others() <= before + 4; }))
      << others() << " threads besides the pools, " << before << " before: "
      << vendral::testsupport::ThreadNames();

  // Silent connections from another source: its handshake places fill, then it is refused at
  // once; none of this takes a thread.
  const int beforeSilent = others();
  std::vector<base::ConnPtr> silent;
  for (size_t i = 0; i < lim.maxHandshakesPerSource; ++i) silent.push_back(DialFrom("127.0.0.7", addr_));
  for (int i = 0; i < 50; ++i) {
    auto c = DialFrom("127.0.0.7", addr_);
    EXPECT_EQ(Reply(*c), connection::kLinkRejected);
  }
  EXPECT_TRUE(WaitUntil([&] { return others() <= beforeSilent + 1; })) << others() << " vs " << beforeSilent;

  // Another source registers meanwhile.
  Node member = MakeNode();
  auto c = DialFrom("127.0.0.6", addr_);
  ASSERT_TRUE(WriteAll(*c, HandshakeBytes(member.id, Token(member))).has_value());
  EXPECT_EQ(Reply(*c), connection::kLinkAccepted);

  // Silent connections are refused and closed after the handshake time-out.
  for (auto& s : silent) EXPECT_EQ(ReadToEnd(*s), std::vector<uint8_t>{connection::kLinkRejected});
  // The stranger leaves: every one of its links ends and gives its place back, so the source
  // may link as often again.
  for (auto& h : held) (void)h->Close();
  std::vector<base::ConnPtr> relinked;
  EXPECT_TRUE(WaitUntil([&] {
    while (relinked.size() < lim.maxLinksPerSource) {
      Node n = MakeNode();
      auto again = DialFrom("127.0.0.5", addr_);
      if (!WriteAll(*again, HandshakeBytes(n.id, Token(n))).has_value()) return false;
      auto r = Reply(*again);
      if (!r.has_value() || *r != connection::kLinkAccepted) return false;
      relinked.push_back(again);
    }
    return true;
  })) << relinked.size() << " linked again";
  EXPECT_LE(others(), before + 4) << vendral::testsupport::ThreadNames();
}

TEST_F(RelayServerTest, StopEndsSplicesLinksAndHandshakesAndTheServiceStartsAgain) {
  StartOn("tcp://127.0.0.1:0");
  Node a = MakeNode(), b = MakeNode();
  Link la = Register(a);
  Link lb = Register(b);
  std::thread target([&] {
    StreamPtr s = lb.Accept();
    ASSERT_TRUE(s);
    (void)ReadN(*s, 5 + a.id.size());
    ASSERT_TRUE(connection::sendRelayConnectResponseStream(*s, connection::kMsgConnectAccept).has_value());
    EXPECT_TRUE(ReadToEnd(*s).empty());
  });
  StreamPtr s = la.Open();
  ASSERT_TRUE(connection::requestRelayTunnel(*s, b.id, bytepool::Pool::Default(), logger::NewLogger("relay")).has_value());
  // A handshake that has not sent a byte yet.
  auto pending = Dial();

  ASSERT_TRUE(svc_->Stop().has_value());
  target.join();
  EXPECT_TRUE(ReadToEnd(*s).empty());
  EXPECT_TRUE(ReadToEnd(*pending).empty());
  EXPECT_FALSE(svc_->IsRunning());
  EXPECT_FALSE(std::get<2>(svc_->ListenInfo()));
  EXPECT_TRUE(svc_->Stop().has_value());

  StartOn("tcp://127.0.0.1:0");
  Register(a);
}

// A relay out of descriptors fails every accept until one frees. It waits longer after each
// failure in a row, so that it neither spins a core nor fills the log, and takes the waiting
// link once accept passes again.
TEST_F(RelayServerTest, AcceptFailuresInARowArePacedAndTheWaitingLinkIsTakenAfter) {
  testsupport::LogCapture log;
  // Failing before the loop's first accept: set after the start, a loop thread that had just
  // passed the stand-in's check when the link arrived took it with the real call.
  testsupport::FailAccepts(EMFILE, 1 << 30);
  StartOn("tcp://127.0.0.1:0");
  Node n = MakeNode();
  auto waiting = Dial();  // connected, in the listener's queue
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  testsupport::FailAccepts(0, 0);
  // From 5 ms, doubling: about nine tries in 1.5 s, where a loop without a pause makes thousands.
  const int failures = log.Count("Accept error");
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 20);
  Connect(n, waiting);
  EXPECT_TRUE(WaitUntil([&] { return svc_->registeredSession(n.id) != nullptr; }));
}

TEST_F(RelayServerTest, StartFailuresAndPortFallback) {
  StartOn("tcp://127.0.0.1:0");
  auto again = svc_->Start("tcp://127.0.0.1:0");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(fmt::format("{}", again.error()), "relay service is already running");

  // The port just taken is in use: a second service falls back to a port of the system's choice.
  auto other = Service::NewService(base::Background());
  ASSERT_TRUE(other->Start("tcp://" + addr_).has_value());
  auto [proto, actual, ok] = other->ListenInfo();
  EXPECT_TRUE(ok);
  EXPECT_EQ(proto, "tcp");
  EXPECT_NE(actual, addr_);
  EXPECT_EQ(base::SplitHostPort(actual)->host, "127.0.0.1");
  (void)other->Stop();

  auto fresh = Service::NewService(base::Background());
  for (const std::string bad : {"tcp://:4000", "udp://127.0.0.1:1", "127.0.0.1:1"}) {
    auto st = fresh->Start(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(fmt::format("{}", st.error()).starts_with("invalid address format: ")) << fmt::format("{}", st.error());
    EXPECT_FALSE(fresh->IsRunning());
  }
  auto [p2, a2, ok2] = fresh->ListenInfo();
  EXPECT_FALSE(ok2);
}

TEST_F(RelayServerTest, KCPServiceSharesItsUDPSocket) {
  StartOn("kcp://127.0.0.1:0");
  auto [m, ok] = svc_->KCPMux();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(m);
  (void)svc_->Stop();
  EXPECT_FALSE(svc_->KCPMux().second);
}

TEST_F(RelayServerTest, PeerKeyStoreIsDerivedAndReadOnly) {
  Node n = MakeNode();
  PeerKeyPSKStore store;
  auto k = store.Get(n.id);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, std::vector<uint8_t>(n.kp.public_key.begin(), n.kp.public_key.end()));
  EXPECT_FALSE(store.Get("not-a-node-id").has_value());
  auto st = store.Set(n.id, n.kp.public_key);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(fmt::format("{}", st.error()), "PeerKeyPSKStore is read-only");
  EXPECT_TRUE(store.Delete(n.id).has_value());
  EXPECT_TRUE(store.List().empty());

  PeerBlocklist bl;
  EXPECT_EQ(bl.Block({"b", "", "a", "b"}), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(bl.List(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(bl.Contains(""));
  EXPECT_EQ(bl.Unblock({"a", "z"}), std::vector<std::string>{"a"});
  EXPECT_FALSE(bl.Contains("a"));
}

}  // namespace
}  // namespace vendral::relay
