/*
 * Exercises the relay frames over a socket pair, one end acting as the node and the other as the
 * relay, and runs linkRequestReady and the peer ID rules from tables. The frame tests write with a
 * helper and compare the raw bytes at the other end, or send raw bytes and compare the reader's
 * exact error text. Input that ends early is made by closing the writing end.
 */
#include "p2p-vendral/connection/wire/relay_protocol.h"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/endian.h"
#include "base/net.h"

namespace vendral::connection {
namespace {

struct Ends {
  std::shared_ptr<base::SocketConn> a, b;
};

Ends MakePair() {
  auto p = base::SocketPair();
  EXPECT_TRUE(p.has_value());
  return {p->first, p->second};
}

std::vector<uint8_t> ReadBytes(base::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  auto st = base::ReadFull(c, out);
  EXPECT_TRUE(st.has_value()) << fmt::format("{}", st.error());
  return out;
}

// The link request's first bytes, as a transport that holds unproven conversations sees them:
// ready once the whole request is there, or once a length says it will be refused.
TEST(LinkRequest, ReadyWhenCompleteOrRefused) {
  // Builds a request whose claimed lengths and present bytes are chosen apart: request(44, 20, 0,
  // 0, false) claims a 44-byte ID, carries 20 bytes of it and stops before the token length.
  auto request = [](uint32_t idLen, size_t idHave, uint32_t tokLen, size_t tokHave, bool withTokLen = true) {
    std::vector<uint8_t> b(4);
    base::PutU32(b.data(), idLen);
    b.insert(b.end(), idHave, 'n');
    if (!withTokLen) return b;
    b.resize(b.size() + 4);
    base::PutU32(b.data() + b.size() - 4, tokLen);
    b.insert(b.end(), tokHave, 't');
    return b;
  };
  // The largest request is 8 + 255 + 1024 = 1287 bytes. Refused lengths, 0 or one above a bound,
  // are ready as soon as their four bytes are in, with none of the announced data present.
  const struct {
    const char* name;
    std::vector<uint8_t> head;
    bool ready;
  } cases[] = {
      {"nothing", {}, false},
      {"half a length", {0, 0}, false},
      {"ID length only", request(44, 0, 0, 0, false), false},
      {"part of the ID", request(44, 20, 0, 0, false), false},
      {"ID without token length", request(44, 44, 0, 0, false), false},
      {"part of the token", request(44, 44, 72, 71), false},
      {"whole request", request(44, 44, 72, 72), true},
      {"whole request and more", request(44, 44, 72, 80), true},
      {"largest request", request(255, 255, 1024, 1024), true},
      {"empty ID", request(0, 0, 0, 0, false), true},
      {"ID too long", request(256, 0, 0, 0, false), true},
      {"empty token", request(44, 44, 0, 0), true},
      {"token too long", request(44, 44, 1025, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(linkRequestReady(c.head), c.ready) << c.name;
}

TEST(RelayPeerIDRules, AcceptsNodeIDsAndLettersRefusesAddressesAndControls) {
  struct Case {
    std::string id;
    std::string err;  // empty: accepted
  };
  // The explicit size 3 keeps the NUL inside the ID. The accented letters encode to bytes from
  // 0x80 up, which no rule forbids. The expected texts hold a backslash and the escape's letters,
  // not the control character itself.
  const std::vector<Case> cases = {
      {"8VvzXH7nq3Qz1hZp4Kf2v7YdRzyVt6mLkQn1Ww3sEbTa", ""},
      {"nöde-Ωmega", ""},
      {"", "invalid relay peer ID: empty"},
      {"10.0.0.1:4000", "invalid relay peer ID: contains ':'"},
      {"tcp/x", "invalid relay peer ID: contains '/'"},
      {"a b", "invalid relay peer ID: contains ' '"},
      {std::string("a\0b", 3), "invalid relay peer ID: contains '\\x00'"},
      {"a\nb", "invalid relay peer ID: contains '\\n'"},
      {"a\x1f", "invalid relay peer ID: contains '\\x1f'"},
      {"a\x7f", "invalid relay peer ID: contains '\\x7f'"},
  };
  for (const auto& c : cases) {
    auto st = validateRelayPeerID(c.id);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.id;
    } else {
      ASSERT_FALSE(st.has_value()) << c.err;
      EXPECT_EQ(fmt::format("{}", st.error()), c.err);
      // Matching text is not enough: the sentinel also has to be reachable as the cause, so that
      // callers can recognise the failure without comparing strings.
      EXPECT_TRUE(st.error().Is(ErrInvalidRelayPeerID));
    }
  }
}

TEST(RelayFrames, PeerIDFrameLayoutBoundsAndRoundTrip) {
  bytepool::Pool pool;
  auto p = MakePair();
  // The frame is the big-endian length and the ID, nothing else.
  ASSERT_TRUE(writePeerID4(*p.a, "node-B", pool).has_value());
  const std::vector<uint8_t> want = {0, 0, 0, 6, 'n', 'o', 'd', 'e', '-', 'B'};
  EXPECT_EQ(ReadBytes(*p.b, want.size()), want);

  const std::string longest(1024, 'x');
  ASSERT_TRUE(writePeerID4(*p.a, longest, pool).has_value());
  auto got = readPeerID4(*p.b, pool);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, longest);

  // Out-of-range IDs fail before anything is written.
  for (size_t n : {size_t{0}, size_t{1025}}) {
    auto st = writePeerID4(*p.a, std::string(n, 'y'), pool);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(fmt::format("{}", st.error()), fmt::format("invalid peer ID length: {}", n));
  }
  // The accept byte is the next one the other end reads, which shows that the two refused writes
  // left nothing in the stream.
  ASSERT_TRUE(sendRelayConnectResponseStream(*p.a, kMsgConnectAccept).has_value());
  auto b = readResponse(*p.b);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, kMsgConnectAccept);
}

TEST(RelayFrames, ReadPeerIDRefusesBadLengthsAndShortInput) {
  bytepool::Pool pool;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string err;
  };
  // The bytes 4, 1 make 4 * 256 + 1 = 1025, one above the bound. The last two rows break off
  // inside the length and inside the ID; the prefix tells which read failed.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, "invalid peer ID length: 0"},
      {{0, 0, 4, 1}, "invalid peer ID length: 1025"},
      {{0, 0}, "failed to read peer ID length: unexpected EOF"},
      {{0, 0, 0, 5, 'a', 'b'}, "failed to read peer ID: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto p = MakePair();
    ASSERT_TRUE(p.a->Write(c.bytes).has_value());
    (void)p.a->Close();
    // Closing the writer turns the lack of data into an end of input; with it open, the short rows
    // would leave this call waiting.
    auto got = readPeerID4(*p.b, pool);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(fmt::format("{}", got.error()), c.err);
  }
  auto p = MakePair();
  (void)p.a->Close();
  // With no byte at all the cause is plain EOF, while input that stops part-way gives "unexpected
  // EOF" above.
  auto r = readResponse(*p.b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()), "failed to read response: EOF");
}

TEST(RelayFrames, ConnectRequestIsTypeLengthAndSourceInOneFrame) {
  bytepool::Pool pool;
  auto p = MakePair();
  ASSERT_TRUE(writeConnectRequest(*p.a, "A1", pool).has_value());
  const std::vector<uint8_t> want = {0x10, 0, 0, 0, 2, 'A', '1'};
  EXPECT_EQ(ReadBytes(*p.b, want.size()), want);
}

// The dialling node's request: the frame it writes and how it reads each answer.
TEST(RelayTunnelRequest, AnswersDecideTheOutcome) {
  bytepool::Pool pool;
  auto log = logger::NewLogger("relay");
  struct Case {
    int answer;  // -1: the relay closes without an answer
    std::string err;
  };
  const std::vector<Case> cases = {
      {0x11, ""},
      {0x12, "relay connection request rejected by peer target-B"},
      {0x13, "unknown relay connect response type: 0x13"},
      {-1, "failed to read relay connect response: failed to read response: EOF"},
  };
  for (const auto& c : cases) {
    auto p = MakePair();
    // requestRelayTunnel blocks until it is answered, so the relay's side needs its own thread.
    // The 12 bytes it expects are 4 for the length and 8 for "target-B".
    std::thread relay([&] {
      EXPECT_EQ(ReadBytes(*p.b, 12), (std::vector<uint8_t>{0, 0, 0, 8, 't', 'a', 'r', 'g', 'e', 't', '-', 'B'}));
      if (c.answer >= 0) {
        ASSERT_TRUE(sendRelayConnectResponseStream(*p.b, static_cast<uint8_t>(c.answer)).has_value());
      }
      (void)p.b->CloseWrite();
    });
    auto st = requestRelayTunnel(*p.a, "target-B", pool, log);
    // Joined before an assertion can leave the test: destroying a joinable std::thread ends the
    // process, and the thread uses p and c by reference.
    relay.join();
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value());
      // Still open: the tunnel runs on this stream.
      EXPECT_TRUE(p.a->Write(std::array<uint8_t, 1>{1}).has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(fmt::format("{}", st.error()), c.err);
      // Every failure closes the stream.
      EXPECT_FALSE(p.a->Write(std::array<uint8_t, 1>{1}).has_value());
    }
  }
}

}  // namespace
}  // namespace vendral::connection
