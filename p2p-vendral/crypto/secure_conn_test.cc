#include <sys/socket.h>

#include "p2p-vendral/crypto/secure_conn.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "shared/keys/hex_test_util.h"
#include "tests/support/eventually.h"
#include "tests/support/python.h"

namespace vendral::crypto {
namespace {

using testing::Hex;
using testsupport::RunPython;

SessionKey TestKey(uint8_t seed) {
  SessionKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + salt);
  return v;
}

// A started worker set of three helpers (more than the machine may have idle, as in the daemon).
std::shared_ptr<CipherWorkers> StartedWorkers() {
  auto w = std::make_shared<CipherWorkers>(3);
  w->Start();
  return w;
}

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// One side wrapped, the other side raw, over a Unix socket pair: the raw side sees and forges
// exactly the bytes on the wire.
struct WireFixture {
  std::shared_ptr<base::SocketConn> raw;
  std::shared_ptr<base::SocketConn> under;
  std::shared_ptr<SecureConn> sc;

  explicit WireFixture(bool is_client, SessionKey key = TestKey(1), std::shared_ptr<CipherWorkers> workers = nullptr) {
    auto p = base::SocketPair();
    EXPECT_TRUE(p);
    under = p->first;
    raw = p->second;
    auto w = WrapConn(under, key, is_client, std::move(workers));
    EXPECT_TRUE(w);
    sc = *w;
  }
  // Reads exactly n bytes from the raw side.
  std::vector<uint8_t> RawRead(size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_TRUE(base::ReadFull(*raw, b));
    return b;
  }
  void RawWrite(std::span<const uint8_t> b) { ASSERT_TRUE(raw->Write(b)); }
};

// A frame sealed by hand with libsodium: the layout written out from first principles.
std::array<uint8_t, 12> FrameNonce(bool from_accepting, uint64_t counter) {
  std::array<uint8_t, 12> nonce{};
  nonce[3] = from_accepting ? 1 : 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

std::vector<uint8_t> SealFrame(const SessionKey& key, bool from_accepting, uint64_t counter,
                               std::span<const uint8_t> plain) {
  const auto nonce = FrameNonce(from_accepting, counter);
  std::vector<uint8_t> out(2 + plain.size() + 16);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + 2, &clen, plain.data(), plain.size(), nullptr, 0, nullptr,
                                            nonce.data(), key.data());
  out[0] = static_cast<uint8_t>(clen >> 8);
  out[1] = static_cast<uint8_t>(clen);
  return out;
}

// The multiplexer's reader and the loop write a ping answer themselves only when the connection
// promises to take it at once; over the secured link that is the socket's promise for one
// sealed frame. Never for large writes, a socket whose peer stopped reading, or a closed one.
TEST(SecureConn, WriteFitsNowOnlyWhenTheSocketTakesASmallWriteAtOnce) {
  struct Case {
    const char* name;
    std::function<void(WireFixture&)> make;
    size_t n;
    bool fits;
  };
  auto fill = [](WireFixture& f) {
    std::vector<uint8_t> junk(64 * 1024);
    while (::send(f.under->Poll().Fd(), junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
    }
  };
  const Case cases[] = {
      {"a ping answer on an idle link", [](WireFixture&) {}, 12, true},
      {"a small control message", [](WireFixture&) {}, 4096, true},
      {"more than a small write", [](WireFixture&) {}, 4097, false},
      {"the peer stopped reading", fill, 12, false},
      {"closed", [](WireFixture& f) { (void)f.sc->Close(); }, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireFixture f(true);
    c.make(f);
    EXPECT_EQ(f.sc->WriteFitsNow(c.n), c.fits);
  }
  // The plain socket promises writes up to 8 KiB (a sealed 4 KiB frame with room to spare).
  WireFixture f(true);
  EXPECT_TRUE(f.under->WriteFitsNow(8192));
  EXPECT_FALSE(f.under->WriteFitsNow(8193));
}

TEST(SecureConn, WrapRejectsWrongKeySize) {
  auto p = base::SocketPair();
  ASSERT_TRUE(p);
  for (size_t n : {0, 16, 31, 33, 64}) {
    std::vector<uint8_t> key(n, 7);
    auto w = WrapConn(p->first, key, true);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), fmt::format("invalid key size: expected 32, got {}", n));
  }
}

// Frames written by us are opened by python3-cryptography with the nonce layout computed there,
// and frames sealed there are read by us: the wire format is pinned from both directions.
TEST(SecureConn, WireFormatMatchesIndependentImplementation) {
  static const char* kProgram = R"PY(
import sys, struct
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
key = bytes.fromhex(sys.argv[1]); wire = bytes.fromhex(sys.stdin.read().strip()); direction = int(sys.argv[2])
aead = ChaCha20Poly1305(key)
def nonce(d, c): return b'\x00\x00\x00' + bytes([d]) + struct.pack('>Q', c)
out = []; i = 0; c = 0
while i < len(wire):
    l = struct.unpack('>H', wire[i:i+2])[0]
    out.append(str(l) + ':' + aead.decrypt(nonce(direction, c), wire[i+2:i+2+l], None).hex())
    i += 2 + l; c += 1
# A reply: two frames from the other direction.
reply = b''
for j, msg in enumerate([b'pong', b'x' * 300]):
    ct = aead.encrypt(nonce(1 - direction, j), msg, None)
    reply += struct.pack('>H', len(ct)) + ct
out.append(reply.hex())
print(' '.join(out))
)PY";
  for (bool is_client : {true, false}) {
    SCOPED_TRACE(is_client ? "dialling side" : "accepting side");
    const SessionKey key = TestKey(is_client ? 40 : 90);
    WireFixture f(is_client, key);
    const auto big = Pattern(kMaxFramePlaintext + 1);
    ASSERT_EQ(*f.sc->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ping"), 4)), 4u);
    ASSERT_EQ(*f.sc->Write(big), big.size());
    // "ping" (4+16), then 65,509 (65,525) and 1 (17) plaintext bytes.
    auto wire = f.RawRead(2 + 20 + 2 + kMaxFrameCiphertext + 2 + 17);
    EXPECT_EQ(wire[0], 0);
    EXPECT_EQ(wire[1], 20);
    EXPECT_EQ((wire[22] << 8) | wire[23], 65'525);
    EXPECT_EQ((wire[24 + 65'525] << 8) | wire[25 + 65'525], 17);

    auto out = RunPython(kProgram, {Hex(key), is_client ? "0" : "1"}, Hex(wire));
    ASSERT_TRUE(out) << "python3 with python3-cryptography is required";
    std::vector<std::string> parts;
    for (size_t s = 0; s <= out->size();) {
      size_t e = out->find(' ', s);
      if (e == std::string::npos) e = out->size();
      parts.emplace_back(out->substr(s, e - s));
      s = e + 1;
    }
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0], "20:" + Hex(std::string("ping")));
    EXPECT_EQ(parts[1], "65525:" + Hex(std::span(big).first(kMaxFramePlaintext)));
    EXPECT_EQ(parts[2], "17:" + Hex(std::span(big).last(1)));

    f.RawWrite(FromHex(parts[3]));
    std::vector<uint8_t> got(1000);
    auto n = f.sc->Read(got);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(got.begin(), got.begin() + *n), "pong");
    n = f.sc->Read(got);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(got.begin(), got.begin() + *n), std::string(300, 'x'));
  }
}

TEST(SecureConn, FirstNonceOfEachDirection) {
  // The dialling side's first frame uses twelve zero bytes; the accepting side's sets byte 3.
  for (bool is_client : {true, false}) {
    WireFixture f(is_client);
    const uint8_t msg[] = {1, 2, 3};
    ASSERT_TRUE(f.sc->Write(msg));
    EXPECT_EQ(f.RawRead(2 + 3 + 16), SealFrame(TestKey(1), !is_client, 0, msg));
  }
}

TEST(SecureConn, EmptyWriteSendsNothing) {
  WireFixture f(true);
  auto n = f.sc->Write({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  const uint8_t one[] = {9};
  ASSERT_TRUE(f.sc->Write(one));
  // The first frame on the wire is the one-byte frame, under counter 0.
  EXPECT_EQ(f.RawRead(2 + 1 + 16), SealFrame(TestKey(1), false, 0, one));
}

TEST(SecureConn, LengthFieldBounds) {
  struct Case {
    size_t len;
    std::string err;  // empty: accepted
  } cases[] = {
      {0, "invalid ciphertext length: too short"},
      {15, "invalid ciphertext length: too short"},
      {16, ""},
      {65'525, ""},
      {65'526, "invalid ciphertext length: too long"},
      {65'535, "invalid ciphertext length: too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    WireFixture f(true);
    if (c.err.empty()) {
      f.RawWrite(SealFrame(TestKey(1), true, 0, Pattern(c.len - 16)));
      std::vector<uint8_t> buf(c.len);
      auto n = f.sc->Read(buf);
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, c.len - 16);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + *n, Pattern(c.len - 16).begin()));
    } else {
      const uint8_t hdr[] = {static_cast<uint8_t>(c.len >> 8), static_cast<uint8_t>(c.len)};
      f.RawWrite(hdr);
      std::vector<uint8_t> buf(16);
      auto n = f.sc->Read(buf);
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Message(), c.err);
    }
  }
}

TEST(SecureConn, TamperedFrameFailsWithDetails) {
  WireFixture f(true);
  auto good = SealFrame(TestKey(1), true, 0, Pattern(40));
  for (size_t pos : {size_t{2}, good.size() - 16, good.size() - 1}) {
    WireFixture g(true);
    auto bad = good;
    bad[pos] ^= 0x01;
    g.RawWrite(bad);
    std::vector<uint8_t> buf(64);
    auto n = g.sc->Read(buf);
    ASSERT_FALSE(n) << pos;
    EXPECT_EQ(n.error().Message(),
              fmt::format("decryption failed: local={} remote={} is_client=true read_nonce=0 ciphertext_len=56: "
                          "chacha20poly1305: message authentication failed",
                          g.under->LocalAddr(), g.under->RemoteAddr()));
  }
}

TEST(SecureConn, MismatchedSidesFailOnFirstFrame) {
  struct Case {
    std::string name;
    bool a_client, b_client;
    uint8_t key_a, key_b;
  } cases[] = {
      {"both dialling", true, true, 1, 1},
      {"both accepting", false, false, 1, 1},
      {"different keys", true, false, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = base::SocketPair();
    ASSERT_TRUE(p);
    auto a = *WrapConn(p->first, TestKey(c.key_a), c.a_client);
    auto b = *WrapConn(p->second, TestKey(c.key_b), c.b_client);
    ASSERT_TRUE(a->Write(Pattern(10)));
    std::vector<uint8_t> buf(10);
    auto n = b->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().Message().find(fmt::format("is_client={} read_nonce=0 ciphertext_len=26: ", c.b_client)),
              std::string::npos)
        << n.error().Message();
  }
}

TEST(SecureConn, PendingPlaintextIsHandedOutBeforeTheNextFrame) {
  WireFixture f(true);
  const auto first = Pattern(100, 1);
  const auto second = Pattern(5, 2);
  f.RawWrite(SealFrame(TestKey(1), true, 0, first));
  f.RawWrite(SealFrame(TestKey(1), true, 1, second));

  // An empty read takes the whole first frame and keeps it pending.
  auto n = f.sc->Read({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  std::vector<uint8_t> got;
  for (size_t want : {30, 30, 30, 10}) {
    uint8_t buf[30];
    n = f.sc->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, first);
  uint8_t buf[64];
  n = f.sc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), second);
}

// A reader that parks between reads: a frame only part of which has arrived is not ready, the
// parked reader is called back once the rest comes, plaintext left over is ready at once, and
// the close calls a parked reader back.
TEST(SecureConn, ReadinessWaitsForAWholeFrame) {
  WireFixture f(true);
  auto ready = base::AsReadReadiness(*f.sc);
  ASSERT_NE(ready, nullptr);
  const auto a = Pattern(100, 1), b = Pattern(40, 2);
  auto wire = SealFrame(TestKey(1), true, 0, a);
  const size_t second_at = wire.size();
  const auto fb = SealFrame(TestKey(1), true, 1, b);
  wire.insert(wire.end(), fb.begin(), fb.end());

  auto take = [&](size_t n) -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(n);
    auto r = ready->ReadReady(buf);
    EXPECT_TRUE(r) << r.error().What();
    if (!r || !*r) return std::nullopt;
    buf.resize(**r);
    return buf;
  };
  auto called = std::make_shared<std::atomic<int>>(0);
  auto park = [&] {
    std::function<void()> fn = [called] { ++*called; };
    ASSERT_TRUE(ready->NotifyReadable(fn));
  };
  auto wait_called = [&](int n) {
    ASSERT_TRUE(testsupport::Eventually([&] { return called->load() >= n; }));
    EXPECT_EQ(called->load(), n);
  };

  f.RawWrite(std::span(wire).first(5));  // inside the first frame
  EXPECT_FALSE(take(200));
  park();
  f.RawWrite(std::span(wire).subspan(5, second_at + 3 - 5));  // its rest and 3 bytes of the next
  wait_called(1);
  EXPECT_EQ(take(60), std::vector<uint8_t>(a.begin(), a.begin() + 60));
  park();  // 40 bytes of plaintext are here: called at once
  EXPECT_EQ(called->load(), 2);
  EXPECT_EQ(take(200), std::vector<uint8_t>(a.begin() + 60, a.end()));
  EXPECT_FALSE(take(200));
  EXPECT_FALSE(ready->AwaitReadable(std::chrono::milliseconds(1)));
  park();
  f.RawWrite(std::span(wire).subspan(second_at + 3));
  wait_called(3);
  EXPECT_EQ(take(200), b);

  park();
  ASSERT_TRUE(f.sc->Close());
  wait_called(4);
  std::vector<uint8_t> after(8);
  EXPECT_FALSE(ready->ReadReady(after));
}

// A reader that parks with nothing of a frame here gives the read buffer back to the shared
// pool, so idle connections hold none; a part of a frame keeps it, and what comes after a park
// is read whole either way.
TEST(SecureConn, ParkedReaderHoldsTheReadBufferOnlyForPartOfAFrame) {
  WireFixture f(true);
  auto* ready = base::AsReadReadiness(*f.sc);
  ASSERT_NE(ready, nullptr);
  auto& pool = bytepool::Pool::Default();
  auto called = std::make_shared<std::atomic<int>>(0);
  auto park = [&] {
    std::function<void()> fn = [called] { ++*called; };
    ASSERT_TRUE(ready->NotifyReadable(fn));
  };
  auto read_all = [&](size_t n) {
    std::vector<uint8_t> got(n);
    EXPECT_TRUE(base::ReadFull(*f.sc, got));
    return got;
  };
  // A first frame read: the connection holds its buffer from here on.
  f.RawWrite(SealFrame(TestKey(1), true, 0, Pattern(10)));
  EXPECT_EQ(read_all(10), Pattern(10));
  const size_t idle_before = pool.Idle(kReadAheadSize);
  uint64_t counter = 1;
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{30}}) {
    SCOPED_TRACE(cut);
    const auto plain = Pattern(100, static_cast<uint8_t>(cut));
    const auto wire = SealFrame(TestKey(1), true, counter++, plain);
    if (cut > 0) {
      f.RawWrite(std::span(wire).first(cut));
      std::vector<uint8_t> none(8);
      ASSERT_TRUE(testsupport::Eventually([&] {
        auto r = ready->ReadReady(none);
        return r && !*r && ready->AwaitReadable(std::chrono::milliseconds(0)) == false;
      }));
    }
    const int calls = called->load();
    park();
    EXPECT_EQ(pool.Idle(kReadAheadSize), cut == 0 ? idle_before + 1 : idle_before) << "held while parked";
    f.RawWrite(std::span(wire).subspan(cut));
    ASSERT_TRUE(testsupport::Eventually([&] { return called->load() > calls; }));
    EXPECT_EQ(read_all(plain.size()), plain);
    EXPECT_EQ(pool.Idle(kReadAheadSize), idle_before) << "a read takes it back";
  }
}

TEST(SecureConn, EmptyFrameReadsAsZeroBytes) {
  WireFixture f(true);
  f.RawWrite(SealFrame(TestKey(1), true, 0, {}));
  f.RawWrite(SealFrame(TestKey(1), true, 1, Pattern(3)));
  uint8_t buf[8];
  auto n = f.sc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  n = f.sc->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
}

// The end of the stream after every prefix of a frame: a plain end before a frame and right after
// its length field, an unexpected end anywhere else.
TEST(SecureConn, EndOfStreamAtEveryPosition) {
  const auto frame = SealFrame(TestKey(1), true, 0, Pattern(5));
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    WireFixture f(true);
    if (cut > 0) f.RawWrite(std::span(frame).first(cut));
    ASSERT_TRUE(f.raw->CloseWrite());
    uint8_t buf[16];
    auto n = f.sc->Read(buf);
    ASSERT_FALSE(n);
    const bool plain = cut == 0 || cut == 2;
    EXPECT_TRUE(n.error().Is(plain ? base::ErrEOF : base::ErrUnexpectedEOF)) << n.error().Message();
  }
}

// Counts the calls that reach the underlying connection (closes, to show that the second Close
// leaves the connection alone; reads, to show what one read takes), and hands out at most
// `max_read` bytes per read.
class CountingConn : public base::Conn {
 public:
  explicit CountingConn(base::ConnPtr c, size_t max_read = SIZE_MAX) : c_(std::move(c)), max_read_(max_read) {}
  base::Result<size_t> Read(std::span<uint8_t> b) override {
    ++reads;
    return c_->Read(b.first(std::min(b.size(), max_read_)));
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  base::Status Close() override {
    ++closes;
    return c_->Close();
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string Network() const override { return c_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return c_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return c_->SetWriteDeadline(t); }
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};

 private:
  base::ConnPtr c_;
  size_t max_read_;
};

// Frames reach the reader in pieces of every size: one byte per read, a few bytes, pieces that
// end inside a length field or a tag, and whole runs of frames in one read, with frames of the
// largest size that do not fit behind earlier ones in the read-ahead buffer. Each Read hands out
// exactly one frame's plaintext, in order.
TEST(SecureConn, FramesSurviveEveryReadBoundary) {
  const std::vector<size_t> sizes = {0, 1, 100, kMaxFramePlaintext, 7, kMaxFramePlaintext, kMaxFramePlaintext, 1400, 3};
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto f = SealFrame(TestKey(1), true, i, Pattern(sizes[i], static_cast<uint8_t>(i)));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (size_t max_read : {size_t{1}, size_t{3}, size_t{4099}, SIZE_MAX}) {
    SCOPED_TRACE(max_read);
    auto p = base::SocketPair();
    ASSERT_TRUE(p);
    auto sc = *WrapConn(std::make_shared<CountingConn>(p->first, max_read), TestKey(1), true);
    std::thread writer([&] { (void)p->second->Write(wire); });
    std::vector<uint8_t> buf(kMaxFramePlaintext);
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto n = sc->Read(buf);
      ASSERT_TRUE(n) << "frame " << i << ": " << n.error().Message();
      ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n)),
                Pattern(sizes[i], static_cast<uint8_t>(i)))
          << "frame " << i;
    }
    writer.join();
  }
}

// Small frames that are there together are read from the connection with one call: the length
// field and the body of each come out of the same read.
TEST(SecureConn, FramesThatHaveArrivedCostOneRead) {
  auto p = base::SocketPair();
  ASSERT_TRUE(p);
  auto counting = std::make_shared<CountingConn>(p->first);
  auto sc = *WrapConn(counting, TestKey(1), true);
  std::vector<uint8_t> wire;
  for (uint64_t i = 0; i < 10; ++i) {
    auto f = SealFrame(TestKey(1), true, i, Pattern(100, static_cast<uint8_t>(i)));
    wire.insert(wire.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(p->second->Write(wire));
  uint8_t buf[100];
  for (uint8_t i = 0; i < 10; ++i) {
    auto n = sc->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), Pattern(100, i));
  }
  EXPECT_EQ(counting->reads.load(), 1);
}

// A read that runs into its deadline in the middle of a frame keeps what it has of the frame: the
// next read goes on from there.
TEST(SecureConn, DeadlineInsideAFrameKeepsTheFraming) {
  const auto frame = SealFrame(TestKey(1), true, 0, Pattern(50));
  for (size_t cut : {size_t{1}, size_t{2}, size_t{30}}) {
    SCOPED_TRACE(cut);
    WireFixture g(true);
    g.RawWrite(std::span(frame).first(cut));
    ASSERT_TRUE(g.sc->SetReadDeadline(base::SteadyClock::now() + std::chrono::milliseconds(20)));
    uint8_t buf[64];
    auto n = g.sc->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(base::ErrTimeout)) << n.error().Message();
    ASSERT_TRUE(g.sc->SetReadDeadline(base::kNoDeadline));
    g.RawWrite(std::span(frame).subspan(cut));
    n = g.sc->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + *n), Pattern(50));
  }
}

TEST(SecureConn, CloseWakesBlockedCallsAndIsIdempotent) {
  auto p = base::SocketPair();
  ASSERT_TRUE(p);
  auto counting = std::make_shared<CountingConn>(p->first);
  auto sc = *WrapConn(counting, TestKey(1), true);

  std::promise<base::Result<size_t>> read_result;
  std::thread reader([&] {
    uint8_t buf[8];
    read_result.set_value(sc->Read(buf));
  });
  ASSERT_TRUE(sc->Close());
  auto fut = read_result.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  reader.join();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrClosed));

  EXPECT_TRUE(sc->Close());
  EXPECT_EQ(counting->closes.load(), 1);
  // Errors of the underlying connection pass through unchanged.
  auto w = sc->Write(Pattern(4));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(base::ErrClosed));
}

TEST(SecureConn, DeadlinesReachTheUnderlyingConnection) {
  WireFixture f(true);
  ASSERT_TRUE(f.sc->SetReadDeadline(base::SteadyClock::now() - std::chrono::seconds(1)));
  uint8_t buf[4];
  auto n = f.sc->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrTimeout));
  EXPECT_EQ(f.sc->LocalAddr(), f.under->LocalAddr());
  EXPECT_EQ(f.sc->RemoteAddr(), f.under->RemoteAddr());
}

void ConcurrentWritersNeverInterleave(const std::shared_ptr<CipherWorkers>& workers) {
  auto p = base::SocketPair();
  ASSERT_TRUE(p);
  auto a = *WrapConn(p->first, TestKey(3), true, workers);
  auto b = *WrapConn(p->second, TestKey(3), false, workers);
  constexpr int kWriters = 4, kPerWriter = 20;
  const std::vector<size_t> sizes = {1, 1000, kMaxFramePlaintext, kMaxFramePlaintext + 7, 100'000};

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const size_t n = sizes[static_cast<size_t>(i) % sizes.size()];
        // [writer][4-byte length][pattern]
        std::vector<uint8_t> msg(5 + n);
        msg[0] = static_cast<uint8_t>(w);
        for (int k = 0; k < 4; ++k) msg[1 + k] = static_cast<uint8_t>(n >> (24 - 8 * k));
        auto pat = Pattern(n, static_cast<uint8_t>(w * 50 + i));
        std::copy(pat.begin(), pat.end(), msg.begin() + 5);
        if (!a->Write(msg)) return;
      }
    });
  }
  auto read_exact = [&](std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      auto n = b->Read(out.subspan(got));
      if (!n) return false;
      got += *n;
    }
    return true;
  };
  std::vector<int> next(kWriters, 0);
  auto read_all = [&]() -> ::testing::AssertionResult {
    for (int m = 0; m < kWriters * kPerWriter; ++m) {
      uint8_t hdr[5];
      if (!read_exact(hdr)) return ::testing::AssertionFailure() << "read failed at message " << m;
      const int w = hdr[0];
      if (w >= kWriters) return ::testing::AssertionFailure() << "bad writer " << w;
      const size_t n = (size_t{hdr[1]} << 24) | (size_t{hdr[2]} << 16) | (size_t{hdr[3]} << 8) | hdr[4];
      const int i = next[static_cast<size_t>(w)]++;
      if (n != sizes[static_cast<size_t>(i) % sizes.size()]) return ::testing::AssertionFailure() << "bad size " << n;
      std::vector<uint8_t> body(n);
      if (!read_exact(body)) return ::testing::AssertionFailure() << "body read failed";
      if (body != Pattern(n, static_cast<uint8_t>(w * 50 + i)))
        return ::testing::AssertionFailure() << "message " << i << " of writer " << w << " corrupted";
    }
    return ::testing::AssertionSuccess();
  };
  auto ok = read_all();
  // Unblock the writers before joining, whatever happened.
  (void)a->Close();
  (void)b->Close();
  for (auto& t : writers) t.join();
  EXPECT_TRUE(ok);
}

// Several writers and one reader at once: every Write lands whole and unbroken, because a
// frame's bytes are never interleaved with another's and one call's frames stay together.
// With workers too: frames sealed and opened by several threads still go out and are handed out
// in counter order.
TEST(SecureConn, ConcurrentWritersNeverInterleave) {
  for (bool with_workers : {false, true}) {
    SCOPED_TRACE(with_workers ? "with workers" : "alone");
    auto workers = with_workers ? StartedWorkers() : nullptr;
    ConcurrentWritersNeverInterleave(workers);
  }
}

// Both sides write and read at once, more than the socket buffers hold: a Write blocked on a
// full socket must not keep the same connection's Read from draining the other direction.
void FullDuplex(const std::shared_ptr<CipherWorkers>& workers) {
  auto p = base::SocketPair();
  ASSERT_TRUE(p);
  // A deadlock shows as a time-out instead of a hung test.
  const auto bound = base::SteadyClock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(p->first->SetDeadline(bound));
  ASSERT_TRUE(p->second->SetDeadline(bound));
  std::shared_ptr<SecureConn> ends[2] = {*WrapConn(p->first, TestKey(5), true, workers),
                                         *WrapConn(p->second, TestKey(5), false, workers)};
  constexpr size_t kTotal = 8 << 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      const auto data = Pattern(kTotal, static_cast<uint8_t>(side));
      for (size_t off = 0; off < kTotal; off += 100'000) {
        if (!ends[side]->Write(std::span(data).subspan(off, std::min<size_t>(100'000, kTotal - off)))) {
          failures++;
          return;
        }
      }
    });
    threads.emplace_back([&, side] {
      const auto want = Pattern(kTotal, static_cast<uint8_t>(1 - side));
      std::vector<uint8_t> got(kTotal);
      size_t n = 0;
      while (n < kTotal) {
        auto r = ends[side]->Read(std::span(got).subspan(n));
        if (!r) {
          failures++;
          return;
        }
        n += *r;
      }
      if (got != want) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SecureConn, FullDuplex) {
  for (bool with_workers : {false, true}) {
    SCOPED_TRACE(with_workers ? "with workers" : "alone");
    FullDuplex(with_workers ? StartedWorkers() : nullptr);
  }
}


// The inverse of SealFrame: the plaintext of one frame, or nothing when it does not open.
std::optional<std::vector<uint8_t>> OpenFrame(const SessionKey& key, bool from_accepting, uint64_t counter,
                                              std::span<const uint8_t> ct) {
  const auto nonce = FrameNonce(from_accepting, counter);
  std::vector<uint8_t> out(ct.size() - 16);
  unsigned long long plen = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &plen, nullptr, ct.data(), ct.size(), nullptr, 0,
                                                nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

// With workers a large write becomes frames of equal size, sealed by several threads, sent in
// counter order; small writes stay single frames. Every frame opens on its own with the counter
// of its place, as a peer without workers opens it.
TEST(SecureConnWorkers, LargeWritesAreCutIntoFramesInCounterOrder) {
  struct Case {
    size_t write;
    std::vector<size_t> frames;  // plaintext lengths on the wire
  } cases[] = {
      {100, {100}},
      {2 * kMinParallelFrame - 1, {2 * kMinParallelFrame - 1}},
      {2 * kMinParallelFrame, {kMinParallelFrame, kMinParallelFrame}},
      {65'601, {16'401, 16'400, 16'400, 16'400}},
      {4 * kMaxFramePlaintext + 5, {kMaxFramePlaintext, kMaxFramePlaintext, kMaxFramePlaintext, kMaxFramePlaintext, 5}},
  };
  WireFixture f(true, TestKey(7), StartedWorkers());
  uint64_t counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const auto data = Pattern(c.write, static_cast<uint8_t>(c.write));
    // More than the socket holds: written while the raw side reads.
    auto written = std::async(std::launch::async, [&] { return f.sc->Write(data); });
    std::vector<uint8_t> got;
    for (size_t len : c.frames) {
      auto hdr = f.RawRead(2);
      const size_t clen = (size_t{hdr[0]} << 8) | hdr[1];
      ASSERT_EQ(clen, len + 16);
      auto plain = OpenFrame(TestKey(7), false, counter++, f.RawRead(clen));
      ASSERT_TRUE(plain);
      got.insert(got.end(), plain->begin(), plain->end());
    }
    EXPECT_TRUE(written.get());
    EXPECT_EQ(got, data);
  }
}

// A frame that fails authentication in the middle of frames opened together: the ones before it
// are handed out whole, then the failure, and nothing after it, on this read or any later one.
TEST(SecureConnWorkers, TamperedFrameEndsTheStreamWithNothingAfterIt) {
  constexpr size_t kFrames = 6, kLen = 20'000;
  for (size_t bad : {size_t{0}, size_t{2}, kFrames - 1}) {
    SCOPED_TRACE(bad);
    WireFixture f(true, TestKey(1), StartedWorkers());
    std::vector<uint8_t> wire;
    for (uint64_t i = 0; i < kFrames; ++i) {
      auto fr = SealFrame(TestKey(1), true, i, Pattern(kLen, static_cast<uint8_t>(i)));
      if (i == bad) fr[2 + kLen / 2] ^= 0x40;
      wire.insert(wire.end(), fr.begin(), fr.end());
    }
    f.RawWrite(wire);
    std::vector<uint8_t> buf(kLen);
    for (size_t i = 0; i < bad; ++i) {
      auto n = f.sc->Read(buf);
      ASSERT_TRUE(n) << i;
      ASSERT_EQ(*n, kLen);
      EXPECT_EQ(buf, Pattern(kLen, static_cast<uint8_t>(i)));
    }
    for (int again = 0; again < 2; ++again) {
      auto n = f.sc->Read(buf);
      ASSERT_FALSE(n);
      EXPECT_NE(n.error().Message().find(fmt::format("read_nonce={} ciphertext_len={}: chacha20poly1305: message "
                                                     "authentication failed",
                                                     bad, kLen + 16)),
                std::string::npos)
          << n.error().Message();
    }
  }
}

// Numbered records from several writers over a real TCP connection, both ends with workers:
// writes of every size (single frames, frames cut for the workers, several groups), reads of
// every size; the receiver checks that each writer's numbers arrive one after another.
TEST(SecureConnWorkers, NumberedRecordsArriveInOrderOverTCP) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto dialed = base::DialTCP(base::Background(), (*ln)->Addr(), std::chrono::seconds(5));
  ASSERT_TRUE(dialed);
  auto accepted = (*ln)->Accept();
  ASSERT_TRUE(accepted);
  const auto bound = base::SteadyClock::now() + std::chrono::seconds(60);
  ASSERT_TRUE((*dialed)->SetDeadline(bound));
  ASSERT_TRUE((*accepted)->SetDeadline(bound));
  auto workers = StartedWorkers();
  auto a = *WrapConn(*dialed, TestKey(9), true, workers);
  auto b = *WrapConn(*accepted, TestKey(9), false, workers);

  constexpr uint32_t kWriters = 4, kWrites = 40;
  const size_t records_per_write[] = {1, 3, 2'000, 4'097, 8'191, 40'000};
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uint32_t seq = 0;
      for (uint32_t i = 0; i < kWrites; ++i) {
        const size_t k = records_per_write[(i + w) % std::size(records_per_write)];
        std::vector<uint8_t> msg(8 * k);
        for (size_t r = 0; r < k; ++r, ++seq) {
          std::memcpy(&msg[8 * r], &w, 4);
          std::memcpy(&msg[8 * r + 4], &seq, 4);
        }
        if (!a->Write(msg)) return;
      }
    });
  }
  size_t total = 0;
  for (uint32_t i = 0; i < kWrites; ++i) total += records_per_write[i % std::size(records_per_write)];
  total *= kWriters;

  std::vector<uint32_t> next(kWriters, 0);
  std::vector<uint8_t> stream;
  const size_t read_sizes[] = {7, 4096, 100'000};
  std::string failure;
  for (size_t got = 0, r = 0; failure.empty() && got < total; ++r) {
    std::vector<uint8_t> buf(read_sizes[r % std::size(read_sizes)]);
    auto n = b->Read(buf);
    if (!n) {
      failure = n.error().Message();
      break;
    }
    stream.insert(stream.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    size_t used = 0;
    for (; used + 8 <= stream.size(); used += 8, ++got) {
      uint32_t w, seq;
      std::memcpy(&w, &stream[used], 4);
      std::memcpy(&seq, &stream[used + 4], 4);
      if (w >= kWriters || seq != next[w]) {
        failure = fmt::format("record {}: writer {} number {}, expected {}", got, w, seq, w < kWriters ? next[w] : 0);
        break;
      }
      ++next[w];
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(used));
  }
  (void)a->Close();
  (void)b->Close();
  for (auto& t : writers) t.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace vendral::crypto
