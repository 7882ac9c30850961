/*
 * Exercises the link handshake over in-process socket pairs. The codec tests call the request
 * writer, request reader and reply reader directly, with BuildRequest supplying raw bytes wherever
 * a request must break the rules. The HandshakeTest fixture holds two nodes that trust each other
 * and runs performServerHandshake against performClientHandshakeWithTimeout, or one of them
 * against a scripted far end. Since either side may block until the other has written, the far end
 * usually gets its own thread, which is joined before its results are read.
 */
#include "p2p-vendral/connection/wire/handshake.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/connection/wire/testnode_test.h"

namespace vendral::connection {
namespace {

using testing::TestNode;

// A connection that records every deadline set on it and can claim another network.
class RecordingConn : public base::Conn {
 public:
  // `network` replaces only the reported name while the bytes still travel over `inner`. A plain
  // socket pair can therefore claim "udp" and be given the longer handshake budget.
  RecordingConn(base::ConnPtr inner, std::string network) : inner_(std::move(inner)), network_(std::move(network)) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override { return inner_->Read(b); }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  base::Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string Network() const override { return network_; }
  base::Status SetReadDeadline(base::TimePoint t) override { return inner_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Only this setter records. The read-only and write-only setters pass straight through, so the
  // deadline counts checked below are counts of SetDeadline calls.
  base::Status SetDeadline(base::TimePoint t) override {
    base::MutexLock lk(mu_);
    deadlines_.push_back(t);
    return inner_->SetDeadline(t);
  }
  // Returns a copy taken under the lock, so the caller can index it without holding mu_.
  std::vector<base::TimePoint> Deadlines() {
    base::MutexLock lk(mu_);
    return deadlines_;
  }

 private:
  base::ConnPtr inner_;
  std::string network_;
  base::Mutex mu_;
  std::vector<base::TimePoint> deadlines_;
};

std::pair<base::ConnPtr, base::ConnPtr> Pair() {
  auto p = base::SocketPair();
  EXPECT_TRUE(p);
  return {p->first, p->second};
}

// len(4) | id | len(4) | token, written byte by byte into a buffer sized up front.
std::vector<uint8_t> BuildRequest(const std::string& id, const std::vector<uint8_t>& token) {
  // The 8 covers the two length prefixes: ID "ab" and a 3-byte token give 8 + 2 + 3 = 13 bytes. No
  // limits are checked here, so a test can build the empty or oversized fields the reader must
  // refuse.
  std::vector<uint8_t> r(8 + id.size() + token.size());
  size_t at = 0;
  auto put = [&](uint32_t v) {
    // The shifts run 24, 16, 8, 0, which puts the most significant byte first: 256 becomes 0, 0,
    // 1, 0.
    for (int sh = 24; sh >= 0; sh -= 8) r[at++] = static_cast<uint8_t>(v >> sh);
  };
  put(static_cast<uint32_t>(id.size()));
  for (char ch : id) r[at++] = static_cast<uint8_t>(ch);
  put(static_cast<uint32_t>(token.size()));
  for (uint8_t t : token) r[at++] = t;
  return r;
}

TEST(HandshakeCodec, RequestBytesAndRoundTrip) {
  auto [a, b] = Pair();
  std::vector<uint8_t> token{9, 8, 7};
  ASSERT_TRUE(writeHandshakeRequest(*a, bytepool::Pool::Default(), "ab", token));
  // The array is exactly one request long (4 + 2 + 4 + 3), so this read stops at the message
  // boundary and the next request on the same pair starts clean.
  std::array<uint8_t, 13> raw{};
  ASSERT_TRUE(base::ReadFull(*b, raw));
  EXPECT_EQ(raw, (std::array<uint8_t, 13>{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 3, 9, 8, 7}));

  ASSERT_TRUE(writeHandshakeRequest(*a, bytepool::Pool::Default(), "node", token));
  auto req = readHandshakeRequest(*b);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->peerID, "node");
  EXPECT_EQ(req->token, token);

  auto st = writeHandshakeRequest(*a, bytepool::Pool::Default(), "", token);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "peer ID is empty");
}

TEST(HandshakeCodec, RequestLengthLimits) {
  struct Case {
    uint32_t idLen;
    uint32_t tokLen;
    std::string want;  // empty: read succeeds
  };
  // Each limit is tested on both sides: 255 and 1024 pass, 256 and 1025 fail with the length in
  // the message, and 0 has an error text of its own for each field.
  const Case cases[] = {
      {0, 1, "peer ID is empty"},        {256, 1, "peer ID too long: 256"}, {255, 1, ""},
      {1, 0, "token is missing"},        {1, 1025, "token too long: 1025"}, {1, 1024, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("id={} token={}", c.idLen, c.tokLen));
    // A new pair for each case, because a refused request can leave unread bytes that the next
    // case would take for a length.
    auto [a, b] = Pair();
    const auto req = BuildRequest(std::string(c.idLen, 'x'), std::vector<uint8_t>(c.tokLen, 1));
    // Writing from a second thread lets the reader drain the socket meanwhile, so the test does
    // not depend on the request fitting the socket buffer. The write's result is ignored because
    // the case is judged by what the reader returns.
    std::thread w([&, a = a] { (void)a->Write(req); });
    auto got = readHandshakeRequest(*b);
    w.join();
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->peerID.size(), c.idLen);
      EXPECT_EQ(got->token.size(), c.tokLen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(HandshakeCodec, ShortRequestWrapsTheReadError) {
  auto [a, b] = Pair();
  const std::vector<uint8_t> req{0, 0, 0, 5, 'x'};  // the ID promises 5 bytes, 1 comes
  ASSERT_TRUE(a->Write(req));
  // Closing turns the four missing bytes into an end of stream; with the connection open the
  // reader would keep waiting for them.
  ASSERT_TRUE(a->Close());
  auto got = readHandshakeRequest(*b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "failed to read peer ID: unexpected EOF");
  // The message gains a prefix, yet the original error must stay recognisable through Is().
  EXPECT_TRUE(got.error().Is(base::ErrUnexpectedEOF));
}

TEST(HandshakeCodec, ResponseBytes) {
  struct Case {
    int byte;  // -1: the stream ends
    std::string want;
  };
  const Case cases[] = {{0, ""},
                        {1, "handshake rejected by server"},
                        {2, "invalid handshake response: 2"},
                        {255, "invalid handshake response: 255"},
                        {-1, "failed to read handshake response: EOF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    auto [a, b] = Pair();
    // The case value is an int so that -1 stays apart from 255; cast to a byte, both would be 255.
    // With no byte sent the error is a plain EOF, unlike the "unexpected EOF" of a field cut off
    // midway.
    if (c.byte >= 0) {
      std::array<uint8_t, 1> one{static_cast<uint8_t>(c.byte)};
      ASSERT_TRUE(a->Write(one));
    } else {
      ASSERT_TRUE(a->Close());
    }
    auto st = readHandshakeResponse(*b);
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

class HandshakeTest : public ::testing::Test {
 protected:
  // The server must know the client or it refuses the client's token, as the "unregistered node"
  // case below shows.
  HandshakeTest() {
    client.Trust(server);
    server.Trust(client);
  }
  TestNode client, server;
};

TEST_F(HandshakeTest, BothSidesDeriveTheSameKeyAndClearTheirDeadlines) {
  for (const std::string network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    auto [a, b] = Pair();
    auto ca = std::make_shared<RecordingConn>(a, network);
    auto cb = std::make_shared<RecordingConn>(b, network);
    // Taken before either side starts, so a deadline computed later as now + budget cannot fall
    // below before + budget.
    const base::TimePoint before = base::SteadyClock::now();
    // Filled by the server thread and read only after join(), which makes the access ordered
    // without a lock.
    std::optional<base::Result<ServerHandshakeResult>> s;
    std::thread srv([&, cb = cb] { s = performServerHandshake(server.Env(), cb); });
    // A zero timeout leaves the budget to the connection's reported network, so the name given to
    // RecordingConn decides between 10 and 30 seconds.
    auto cli = performClientHandshakeWithTimeout(client.Env(), ca, server.id, network, base::Duration::zero());
    srv.join();
    ASSERT_TRUE(cli) << cli.error().Message();
    ASSERT_TRUE(*s) << (*s).error().Message();
    EXPECT_EQ((*s)->peerID, client.id);
    EXPECT_TRUE((*cli)->IsClient());
    EXPECT_FALSE((*s)->conn->IsClient());

    // Encrypted both ways: each side reads what the other wrote.
    const std::string ping = "hello over the secured link";
    ASSERT_TRUE((*cli)->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}));
    std::string got(ping.size(), '\0');
    ASSERT_TRUE(base::ReadFull(*(*s)->conn, {reinterpret_cast<uint8_t*>(got.data()), got.size()}));
    EXPECT_EQ(got, ping);
    ASSERT_TRUE((*s)->conn->Write({reinterpret_cast<const uint8_t*>(ping.data()), 5}));
    std::string back(5, '\0');
    ASSERT_TRUE(base::ReadFull(**cli, {reinterpret_cast<uint8_t*>(back.data()), back.size()}));
    EXPECT_EQ(back, "hello");

    // One deadline for the whole exchange (30 s over UDP, 10 s otherwise), then none.
    const auto budget = network == "udp" ? std::chrono::seconds(30) : std::chrono::seconds(10);
    // Two entries are expected at each end: the budget, then its removal. A deadline left in place
    // would later cut off the established link. The first entry is checked against a window
    // because the exact moment it was set is unknown.
    for (auto* rc : {ca.get(), cb.get()}) {
      auto d = rc->Deadlines();
      ASSERT_EQ(d.size(), 2u);
      EXPECT_GE(d[0], before + budget);
      EXPECT_LE(d[0], base::SteadyClock::now() + budget);
      EXPECT_EQ(d[1], base::kNoDeadline);
    }
  }
}

TEST_F(HandshakeTest, GivenTimeoutIsTheDiallersBudget) {
  auto [a, b] = Pair();
  // Claiming "udp" makes the default 30 seconds, so a 3-second deadline can only come from the
  // argument.
  auto ca = std::make_shared<RecordingConn>(a, "udp");
  const base::TimePoint before = base::SteadyClock::now();
  std::thread srv([&, b = b] { (void)performServerHandshake(server.Env(), b); });
  auto cli = performClientHandshakeWithTimeout(client.Env(), ca, server.id, "kcp", std::chrono::seconds(3));
  srv.join();
  ASSERT_TRUE(cli);
  auto d = ca->Deadlines();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_GE(d[0], before + std::chrono::seconds(3));
  // The upper bound leaves slack for a slow machine but still excludes both defaults, since either
  // would land at before + 10 s or later.
  EXPECT_LT(d[0], before + std::chrono::seconds(10));
}

// The accepting side's refusals: what it returns and which reply byte (if any) the dialler sees.
TEST_F(HandshakeTest, ServerRefusals) {
  TestNode stranger;  // not registered with the server
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>()> request;
    std::string wantErr;
    int wantReply;  // -1: no reply, the stream just ends
  };
  auto build = [](const std::string& id, const std::vector<uint8_t>& token) { return BuildRequest(id, token); };
  // Refusals based on identity or token come after a complete request and answer with byte 1,
  // while a bad length ends the exchange without a reply. The "own ID" token is made by the server
  // itself, and "token for another node" pairs the client's ID with a token generated for the
  // server's ID.
  const std::vector<Case> cases = {
      {"own ID", [&] { return build(server.id, *server.auth->GenerateToken(server.id)); },
       "self-connection rejected for peer " + server.id, 1},
      {"forged token", [&] { return build(client.id, std::vector<uint8_t>(72, 0x5a)); }, "authentication failed: ", 1},
      {"token for another node", [&] { return build(client.id, *client.auth->GenerateToken(server.id)); },
       "authentication failed: ", 1},
      {"unregistered node", [&] { return build(stranger.id, *stranger.auth->GenerateToken(stranger.id)); },
       "authentication failed: ", 1},
      {"empty peer ID", [&] { return build("", {1}); }, "peer ID is empty", -1},
      {"peer ID too long", [&] { return build(std::string(256, 'p'), {1}); }, "peer ID too long: 256", -1},
      {"token too long", [&] { return build(client.id, std::vector<uint8_t>(1025, 1)); }, "token too long: 1025", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    auto req = c.request();
    std::thread w([&, a = a] { (void)a->Write(req); });
    auto got = performServerHandshake(server.Env(), b);
    w.join();
    ASSERT_FALSE(got);
    // A trailing space marks `wantErr` as a prefix: the rest comes from the authenticator, whose
    // error must also be kept as the cause. back() needs a non-empty string, which each case
    // supplies.
    if (c.wantErr.back() == ' ') {
      EXPECT_TRUE(got.error().Message().starts_with(c.wantErr)) << got.error().Message();
      EXPECT_NE(got.error().Cause(), nullptr);
    } else {
      EXPECT_EQ(got.error().Message(), c.wantErr);
    }
    // The caller closes the connection after a failure; the dialler then sees the reply, if any.
    ASSERT_TRUE(b->Close());
    std::array<uint8_t, 1> reply{};
    auto st = base::ReadFull(*a, reply);
    if (c.wantReply < 0) {
      EXPECT_FALSE(st);
    } else {
      ASSERT_TRUE(st);
      EXPECT_EQ(reply[0], c.wantReply);
    }
  }
}

// An authentication manager that answers "not valid" without an error.
class DenyAll : public types::AuthManager {
 public:
  base::Status AddPeer(const std::string&, std::span<const uint8_t>) override { return base::Ok(); }
  // The false arrives inside a successful Result, so the handshake has no underlying error to wrap
  // and must supply its own "invalid token" text.
  base::Result<bool> Authenticate(const std::string&, std::span<const uint8_t>) override { return false; }
  base::Result<std::vector<uint8_t>> GenerateToken(const std::string&) override { return std::vector<uint8_t>(72); }
  base::Result<std::vector<uint8_t>> GetPSK(const std::string&) override { return std::vector<uint8_t>(32); }
  bool IsValidPeer(const std::string&) override { return false; }
  base::Status RemovePeer(const std::string&) override { return base::Ok(); }
};

TEST_F(HandshakeTest, TokenRefusedWithoutError) {
  auto [a, b] = Pair();
  auto env = server.Env();
  // Only this local env is changed. The client still sends a token from its own authenticator for
  // its own ID, so the refusal comes from DenyAll.
  env.authManager = std::make_shared<DenyAll>();
  std::thread w([&, a = a] {
    EXPECT_TRUE(writeHandshakeRequest(*a, bytepool::Pool::Default(), client.id, *client.auth->GenerateToken(client.id)));
  });
  auto got = performServerHandshake(env, b);
  w.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "authentication failed: invalid token");
  std::array<uint8_t, 1> reply{};
  ASSERT_TRUE(base::ReadFull(*a, reply));
  EXPECT_EQ(reply[0], 1);
}

TEST_F(HandshakeTest, DiallerRefusals) {
  struct Case {
    std::string name;
    int reply;  // -1: closed without a reply
    std::string wantErr;
  };
  const Case cases[] = {
      {"rejected", 1, "handshake rejected by server"},
      {"reply byte 2", 2, "invalid handshake response: 2"},
      {"closed", -1, "failed to read handshake response: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = Pair();
    std::thread srv([&, b = b] {
      // Reading the request before closing keeps the dialler's write from meeting a closed
      // connection, so the error under test is the one from the reply. EXPECT is used because a
      // failing ASSERT would leave the lambda early and skip the Close.
      auto req = readHandshakeRequest(*b);
      EXPECT_TRUE(req);
      if (c.reply >= 0) {
        std::array<uint8_t, 1> one{static_cast<uint8_t>(c.reply)};
        (void)b->Write(one);
      }
      (void)b->Close();
    });
    auto got = performClientHandshakeWithTimeout(client.Env(), a, server.id, "tcp", base::Duration::zero());
    srv.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.wantErr);
  }
}

TEST_F(HandshakeTest, DiallerWithoutNodeIDWritesNothing) {
  auto [a, b] = Pair();
  auto env = client.Env();
  env.localNodeID = [] { return std::string(); };
  // No far end is running: the dialler has to fail before it writes or waits for a reply.
  auto got = performClientHandshakeWithTimeout(env, a, server.id, "tcp", base::Duration::zero());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "local node ID not set");
  ASSERT_TRUE(a->Close());
  std::array<uint8_t, 1> any{};
  // With `a` closed, EOF on the very first read proves that nothing was sent; a stray byte would
  // have been returned instead.
  auto n = b->Read(any);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrEOF));
}

// A dialler that reaches a node other than the one it meant cannot complete the first frame:
// the keys differ, so the impostor reads garbage and the dialler reads nothing valid.
TEST_F(HandshakeTest, ImpostorCannotReadTheFirstFrame) {
  TestNode impostor;
  // The impostor trusts the client so that the token check passes and the handshake itself
  // succeeds, leaving the key as the only thing that can fail.
  impostor.Trust(client);
  auto [a, b] = Pair();
  std::optional<base::Result<ServerHandshakeResult>> srvResult;
  std::thread srv([&, b = b] { srvResult = performServerHandshake(impostor.Env(), b); });
  auto cli = performClientHandshakeWithTimeout(client.Env(), a, server.id, "tcp", base::Duration::zero());
  srv.join();
  // Both ends report success here: the dialler has derived its key from server.id, the impostor
  // from its own private key, and the mismatch shows only once a frame is opened.
  ASSERT_TRUE(cli);
  ASSERT_TRUE(*srvResult);
  auto& s = *srvResult;
  const std::string msg = "secret";
  ASSERT_TRUE((*cli)->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
  std::array<uint8_t, 16> buf{};
  auto n = s->conn->Read(buf);
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace vendral::connection
