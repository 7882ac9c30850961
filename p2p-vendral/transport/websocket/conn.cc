// WebSocket data framing over an upgraded connection. The reading and the writing side keep
// separate state and locks, so a reader blocked on the network never holds up a writer.
// Control frames the reader must answer (pong, close) are queued and sent by whoever holds
// the write lock next, between two frames, so frames never interleave on the wire.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include "base/endian.h"
#include "base/mutex.h"
#include "p2p-vendral/transport/websocket/websocket.h"

namespace vendral::transport::websocket {

namespace {

constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// XORs `n` bytes of `src` into `dst` with the mask `key`, `off` bytes into the masked
// payload; 32 bytes a step (one AVX2 register where the processor has it), so masking costs
// about what a copy does.
// (Not under ThreadSanitizer, whose run time is not ready when the choosing resolver runs;
// g++ says so with __SANITIZE_THREAD__, clang with __has_feature.)
#if defined(__SANITIZE_THREAD__)
#define VENDRAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VENDRAL_TSAN 1
#endif
#endif
#if defined(__x86_64__) && !defined(VENDRAL_TSAN)
__attribute__((target_clones("avx2", "default")))
#endif
void Mask(uint8_t* dst, const uint8_t* src, size_t n, const std::array<uint8_t, 4>& key, size_t off) {
  using V = uint8_t __attribute__((vector_size(32)));
  uint8_t k[32];
  for (size_t i = 0; i < sizeof k; i++) k[i] = key[(off + i) & 3];
  V kv;
  std::memcpy(&kv, k, sizeof kv);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b;
    std::memcpy(&a, src + i, 32);
    std::memcpy(&b, src + i + 32, 32);
    a ^= kv;
    b ^= kv;
    std::memcpy(dst + i, &a, 32);
    std::memcpy(dst + i + 32, &b, 32);
  }
  for (; i + 32 <= n; i += 32) {
    V a;
    std::memcpy(&a, src + i, 32);
    a ^= kv;
    std::memcpy(dst + i, &a, 32);
  }
  for (; i < n; i++) dst[i] = src[i] ^ k[i & 31];
}

// The text of a received close frame, as WebSocket libraries print it.
std::string CloseText(int code, std::string_view reason) {
  static const std::unordered_map<int, const char*> names = {
      {1000, "normal"},           {1001, "going away"},          {1002, "protocol error"},
      {1003, "unsupported data"}, {1005, "no status"},           {1006, "abnormal closure"},
      {1007, "invalid payload data"}, {1008, "policy violation"}, {1009, "message too big"},
      {1010, "mandatory extension missing"}, {1011, "internal server error"}, {1012, "service restart"},
      {1013, "try again later"},  {1015, "TLS handshake error"}};
  auto it = names.find(code);
  std::string s = it != names.end() ? fmt::format("websocket: close {} ({})", code, it->second)
                                    : fmt::format("websocket: close {}", code);
  if (!reason.empty()) s += fmt::format(": {}", reason);
  return s;
}

// A read of the carrier that would wait while the reader must not (never leaves this file).
const base::Error& ErrWouldWait = base::Sentinel("websocket: read would wait");

}  // namespace

Conn::Conn(base::ConnPtr raw, Role role, std::span<const uint8_t> buffered)
    : LayeredReadiness(*raw),
      raw_(std::move(raw)),
      sock_(dynamic_cast<base::SocketConn*>(raw_.get())),
      client_(role == Role::kClient),
      rcap_(std::max(kReadBuffer, buffered.size())),
      rbuf_(new uint8_t[rcap_]) {
  if (!buffered.empty()) std::memcpy(rbuf_.get(), buffered.data(), buffered.size());
  rend_ = buffered.size();
}

Conn::~Conn() { (void)raw_->Close(); }

base::Status Conn::Close() {
  closed_ = true;
  return raw_->Close();
}

std::optional<base::Error> Conn::Failure() {
  base::MutexLock lk(ctl_mu_);
  return failed_;
}

// ---- reading ----

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  base::MutexLock lk(rmu_);
  auto n = ReadSome(buf);
  if (!n) return base::Fail(n.error());
  return **n;
}

base::Result<std::optional<size_t>> Conn::ReadReady(std::span<uint8_t> buf) {
  if (buf.empty()) return std::optional<size_t>(0);
  base::MutexLock lk(rmu_);
  wait_ = false;
  auto n = ReadSome(buf);
  wait_ = true;
  if (!n && n.error().Is(ErrWouldWait)) return std::optional<size_t>();
  return n;
}

base::Result<size_t> Conn::RawRead(std::span<uint8_t> buf) {
  auto n = ReadBelow(buf, wait_);
  if (!n) return base::Fail(n.error());
  if (!*n) return base::Fail(ErrWouldWait);
  return **n;
}

bool Conn::ReadyHere(bool) {
  base::MutexLock lk(rmu_);
  if (Failure()) return true;
  const size_t have = rend_ - rpos_;
  if (have == 0) return false;
  if (frame_left_ > 0) return true;
  if (have < 2) return false;
  const uint8_t* h = rbuf_.get() + rpos_;
  const uint8_t len7 = h[1] & 0x7f;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const size_t head = 2 + ext + ((h[1] & 0x80) != 0 ? 4 : 0);
  if (have < head) return false;
  // A control frame is handled whole; a longer one is refused by the read, which must run.
  if ((h[0] & 0x0f) >= kClose && len7 <= 125) return have >= head + len7;
  return true;
}

// The frame state moves only once a step's bytes are all buffered, so a read that would wait
// leaves it as it was and the next read goes on from there.
base::Result<std::optional<size_t>> Conn::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    if (auto f = Failure()) return base::Fail(closed_ ? base::ErrClosed : *f);
    if (frame_left_ == 0) {
      if (!in_msg_) discard_ = false;
      auto text = NextFrame();
      if (!text && text.error().Is(ErrWouldWait)) return base::Fail(ErrWouldWait);
      if (!text) return base::Fail(ReadFailed(text.error()));
      if (*text) return base::Fail(base::Errorf("unexpected message type: {}", kText));
      continue;
    }
    if (discard_) {
      if (auto st = Skip(); !st)
        return base::Fail(st.error().Is(ErrWouldWait) ? st.error() : ReadFailed(st.error()));
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(frame_left_, buf.size()));
    size_t n;
    if (rpos_ < rend_) {
      n = std::min(want, rend_ - rpos_);
      std::memcpy(buf.data(), rbuf_.get() + rpos_, n);
      rpos_ += n;
    } else {
      // Straight into the caller's buffer. When the frame ends inside it, the read may take
      // the next frame's header too (moved aside below), which saves a read per message.
      size_t ask = want == frame_left_ ? std::min(buf.size(), want + kMaxHeader) : want;
      auto r = RawRead(buf.first(ask));
      if (!r) return base::Fail(r.error().Is(ErrWouldWait) ? r.error() : ReadFailed(r.error()));
      n = *r;
      if (n > want) {
        rpos_ = 0;
        rend_ = n - want;
        std::memcpy(rbuf_.get(), buf.data() + want, rend_);
        n = want;
      }
    }
    if (rmasked_) Mask(buf.data(), buf.data(), n, rkey_, rkey_off_);
    rkey_off_ += n;
    frame_left_ -= n;
    if (frame_left_ == 0 && fin_) in_msg_ = false;
    if (n > 0) return std::optional<size_t>(n);
  }
}

base::Status Conn::Fill(size_t need) {
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rcap_ - rpos_ < need) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < need) {
    auto r = RawRead({rbuf_.get() + rend_, rcap_ - rend_});
    if (!r) return base::Fail(r.error());
    rend_ += *r;
  }
  return base::Ok();
}

base::Status Conn::Skip() {
  if (rpos_ == rend_)
    if (auto st = Fill(1); !st) return st;
  size_t n = static_cast<size_t>(std::min<uint64_t>(frame_left_, rend_ - rpos_));
  rpos_ += n;
  frame_left_ -= n;
  if (frame_left_ == 0 && fin_) in_msg_ = false;
  return base::Ok();
}

base::Result<bool> Conn::NextFrame() {
  if (auto st = Fill(2); !st) return base::Fail(st.error());
  uint8_t b0 = rbuf_[rpos_], b1 = rbuf_[rpos_ + 1];
  uint8_t len7 = b1 & 0x7f;
  bool masked = (b1 & 0x80) != 0;
  size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  size_t head = 2 + ext + (masked ? 4 : 0);
  if (auto st = Fill(head); !st) return base::Fail(st.error());
  const uint8_t* h = rbuf_.get() + rpos_;
  uint64_t len = len7 == 126 ? base::GetU16(h + 2) : len7 == 127 ? base::GetU64(h + 2) : len7;
  std::array<uint8_t, 4> key{};
  if (masked) std::memcpy(key.data(), h + 2 + ext, 4);
  bool fin = (b0 & 0x80) != 0;
  uint8_t op = b0 & 0x0f;

  if ((b0 & 0x70) != 0) return base::Fail(Protocol(1002, "reserved bits set"));
  if (masked == client_)
    return base::Fail(Protocol(1002, client_ ? "masked frame from the server" : "unmasked frame from the client"));
  if (op >= kClose) {
    if (op > kPong) return base::Fail(Protocol(1002, fmt::format("unknown opcode {}", op)));
    if (!fin) return base::Fail(Protocol(1002, "fragmented control frame"));
    if (len > 125) return base::Fail(Protocol(1002, fmt::format("control frame of {} bytes", len)));
    if (auto st = Fill(head + len); !st) return base::Fail(st.error());
    uint8_t payload[125];
    Mask(payload, rbuf_.get() + rpos_ + head, len, key, 0);  // an all-zero key leaves it as it is
    rpos_ += head + len;
    if (auto e = Control(op, {payload, static_cast<size_t>(len)})) return base::Fail(*e);
    return false;
  }
  if (op != kContinuation && op != kText && op != kBinary)
    return base::Fail(Protocol(1002, fmt::format("unknown opcode {}", op)));
  if (op == kContinuation && !in_msg_) return base::Fail(Protocol(1002, "continuation frame without a message"));
  if (op != kContinuation && in_msg_) return base::Fail(Protocol(1002, "new message inside a fragmented message"));
  if (len > kMaxFramePayload)
    return base::Fail(
        Protocol(1009, fmt::format("frame of {} bytes exceeds the limit of {} bytes", len, kMaxFramePayload)));
  rpos_ += head;
  frame_left_ = len;
  rkey_ = key;
  rmasked_ = masked;
  rkey_off_ = 0;
  fin_ = fin;
  in_msg_ = !(fin && len == 0);
  if (op == kText) {
    discard_ = true;
    return true;
  }
  return false;
}

std::optional<base::Error> Conn::Control(uint8_t opcode, std::span<const uint8_t> payload) {
  if (opcode == kPing) {
    QueueControl(kPong, payload, false);
    return std::nullopt;
  }
  if (opcode != kClose) return std::nullopt;  // a pong
  if (payload.size() == 1) return Protocol(1002, "close frame of 1 byte");
  int code = payload.empty() ? 1005 : base::GetU16(payload.data());
  std::string_view reason(reinterpret_cast<const char*>(payload.data()) + std::min<size_t>(2, payload.size()),
                          payload.size() - std::min<size_t>(2, payload.size()));
  base::Error e = base::Error::WithCause(CloseText(code, reason), base::ErrEOF);
  {
    base::MutexLock lk(ctl_mu_);
    if (!failed_) failed_ = e;
  }
  // The reply carries the same code; after it, nothing more can be said on this connection.
  QueueControl(kClose, payload.first(payload.empty() ? 0 : 2), true);
  return e;
}

base::Error Conn::Protocol(uint16_t code, std::string what) {
  base::Error e("websocket: " + what);
  {
    base::MutexLock lk(ctl_mu_);
    if (!failed_) failed_ = e;
  }
  uint8_t p[2];
  base::PutU16(p, code);
  QueueControl(kClose, p, true);
  return e;
}

base::Error Conn::ReadFailed(const base::Error& e) {
  // A read that Close interrupts may see the socket's shutdown as an end of stream.
  if (closed_) return base::ErrClosed;
  // A deadline leaves the frame state as it was: the next read goes on where this one stopped.
  if (e.Is(base::ErrTimeout)) return e;
  base::Error out = e.Is(base::ErrEOF)
                        ? base::Error::WithCause("websocket: close 1006 (abnormal closure): unexpected EOF", base::ErrEOF)
                        : e;
  base::MutexLock lk(ctl_mu_);
  if (!failed_) failed_ = out;
  return *failed_;
}

// ---- writing ----

base::Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  if (closed_) return base::Fail(base::ErrClosed);
  wmu_.Lock();
  base::Status st = base::Ok();
  if (auto f = Failure()) {
    st = base::Fail(*f);
  } else if (wfailed_) {
    st = base::Fail(*wfailed_);
  } else {
    // One message: longer ones than a frame may carry go out as continuation frames.
    size_t off = 0;
    uint8_t op = kBinary;
    do {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - off, kMaxFramePayload));
      st = WriteFrame(op, off + n == buf.size(), buf.subspan(off, n));
      off += n;
      op = kContinuation;
    } while (st && off < buf.size());
    if (!st) st = base::Fail(WriteFailed(st.error()));
  }
  FlushAndUnlock();
  if (!st) return base::Fail(st.error());
  return buf.size();
}

base::Error Conn::WriteFailed(const base::Error& e) {
  if (closed_) return base::ErrClosed;
  if (auto f = Failure()) return *f;  // the reader ended the connection (close frame, protocol error)
  // Part of a frame may have gone out: nothing written after it could be framed.
  wfailed_ = e;
  return e;
}

base::Result<std::array<uint8_t, 4>> Conn::MaskKey() {
  if (key_pos_ == keys_.size()) {
    if (RAND_bytes(keys_.data(), static_cast<int>(keys_.size())) != 1)
      return base::Fail("websocket: no random bytes for a mask key");
    key_pos_ = 0;
  }
  std::array<uint8_t, 4> k;
  std::memcpy(k.data(), keys_.data() + key_pos_, 4);
  key_pos_ += 4;
  return k;
}

base::Status Conn::WriteFrame(uint8_t opcode, bool fin, std::span<const uint8_t> payload) {
  uint8_t head[kMaxHeader];
  size_t hl = 2;
  size_t len = payload.size();
  head[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  if (len < 126) {
    head[1] = static_cast<uint8_t>(len);
  } else if (len <= 0xffff) {
    head[1] = 126;
    base::PutU16(head + 2, static_cast<uint16_t>(len));
    hl = 4;
  } else {
    head[1] = 127;
    base::PutU64(head + 2, len);
    hl = 10;
  }
  std::array<uint8_t, 4> key{};
  if (client_) {
    auto k = MaskKey();
    if (!k) return base::Fail(k.error());
    key = *k;
    head[1] |= 0x80;
    std::memcpy(head + hl, key.data(), 4);
    hl += 4;
  }
  if (!client_ && sock_ != nullptr) return Send({head, hl}, payload);
  // Through the write buffer, masked on the way for a client, the header with the first
  // piece: one write per piece, and one TLS record rather than two over TLS.
  if (!wbuf_) wbuf_.reset(new uint8_t[kWriteChunk + kMaxHeader]);
  std::memcpy(wbuf_.get(), head, hl);
  size_t fill = hl, off = 0;
  do {
    size_t n = std::min(len - off, kWriteChunk + kMaxHeader - fill);
    if (client_)
      Mask(wbuf_.get() + fill, payload.data() + off, n, key, off);
    else if (n > 0)
      std::memcpy(wbuf_.get() + fill, payload.data() + off, n);
    if (auto st = Send({wbuf_.get(), fill + n}, {}); !st) return st;
    off += n;
    fill = 0;
  } while (off < len);
  return base::Ok();
}

base::Status Conn::Send(std::span<const uint8_t> head, std::span<const uint8_t> payload) {
  if (sock_ == nullptr) {
    for (auto part : {head, payload})
      if (!part.empty())
        if (auto w = raw_->Write(part); !w) return base::Fail(w.error());
    return base::Ok();
  }
  sock_->FollowSendingRate();  // as SocketConn::Write does
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()},
                  {const_cast<uint8_t*>(payload.data()), payload.size()}};
  int first = 0, count = payload.empty() ? 1 : 2;
  size_t left = head.size() + payload.size();
  while (left > 0) {
    auto r = sock_->Poll().DoWrite([&](int fd) {
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = static_cast<size_t>(count - first);
      return ::sendmsg(fd, &m, MSG_NOSIGNAL);
    });
    if (!r)
      return base::Fail(base::Error::Wrap(
          r.error(), fmt::format("write {} {}->{}", sock_->Network(), sock_->LocalAddr(), sock_->RemoteAddr())));
    size_t n = static_cast<size_t>(*r);
    left -= n;
    while (n > 0 && first < count) {
      size_t take = std::min(n, iov[first].iov_len);
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + take;
      iov[first].iov_len -= take;
      n -= take;
      if (iov[first].iov_len == 0) first++;
    }
  }
  return base::Ok();
}

// ---- control frames ----

void Conn::QueueControl(uint8_t opcode, std::span<const uint8_t> payload, bool then_close) {
  {
    base::MutexLock lk(ctl_mu_);
    // Nothing goes out after a close; a newer ping only needs the newer pong.
    if (close_sent_ || (ctl_.queued && ctl_.opcode == kClose)) return;
    ctl_.queued = true;
    ctl_.then_close = then_close;
    ctl_.opcode = opcode;
    ctl_.len = static_cast<uint8_t>(payload.size());
    std::memcpy(ctl_.data.data(), payload.data(), payload.size());
  }
  // A writer holding the lock sends the frame before it lets go (see FlushAndUnlock).
  if (!wmu_.TryLock()) return;
  FlushAndUnlock();
}

void Conn::FlushAndUnlock() {
  for (;;) {
    Pending p;
    {
      base::MutexLock lk(ctl_mu_);
      if (!ctl_.queued) {
        // Released under ctl_mu_: a frame queued after this check finds the lock free.
        wmu_.Unlock();
        return;
      }
      p = ctl_;
      ctl_.queued = false;
      if (p.opcode == kClose) close_sent_ = true;
    }
    if (!wfailed_)
      if (auto st = WriteFrame(p.opcode, true, {p.data.data(), p.len}); !st) wfailed_ = st.error();
    if (p.then_close) (void)raw_->Close();
  }
}

}  // namespace vendral::transport::websocket
