#include "p2p-vendral/crypto/secure_conn.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "base/mutex.h"

namespace vendral::crypto {
namespace {

using Nonce = std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES>;
static_assert(sizeof(Nonce) == 12);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kFrameTagSize);

// Bytes 0-2 zero, byte 3 the direction, bytes 4-11 the frame counter big-endian.
inline Nonce MakeNonce(bool from_accepting_side, uint64_t counter) {
  Nonce n{};
  n[3] = from_accepting_side ? 1 : 0;
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

const base::Error& ErrAuthFailed() {
  static const base::Error& e = base::Sentinel("chacha20poly1305: message authentication failed");
  return e;
}

}  // namespace

base::Result<std::shared_ptr<SecureConn>> WrapConn(base::ConnPtr conn, std::span<const uint8_t> key, bool is_client,
                                                   std::shared_ptr<CipherWorkers> workers) {
  if (key.size() != kSessionKeySize)
    return base::Fail(fmt::format("invalid key size: expected {}, got {}", kSessionKeySize, key.size()));
  if (auto s = InitSodium(); !s)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to create ChaCha20-Poly1305 cipher: {}", s.error().What()), s.error()));
  return std::shared_ptr<SecureConn>(
      new SecureConn(std::move(conn), key.first<kSessionKeySize>(), is_client, std::move(workers)));
}

SecureConn::SecureConn(base::ConnPtr conn, std::span<const uint8_t, kSessionKeySize> key, bool is_client,
                       std::shared_ptr<CipherWorkers> workers)
    : LayeredReadiness(*conn),
      conn_(std::move(conn)),
      is_client_(is_client),
      workers_(std::move(workers)),
      sock_(base::AsPlainSocket(conn_)),
      write_buf_(new uint8_t[kWriteGroupFrames * kFrameBufferSize]) {
  std::copy(key.begin(), key.end(), key_.begin());
}

SecureConn::~SecureConn() {
  sodium_memzero(key_.data(), key_.size());
  if (!read_buf_.empty()) bytepool::Pool::Default().Put(std::move(read_buf_));
}

uint8_t* SecureConn::ReadBuf() {
  if (read_buf_.empty()) read_buf_ = bytepool::Pool::Default().Get(kReadAheadSize);
  return read_buf_.data();
}

size_t SecureConn::PlanFrames(size_t remaining, std::array<size_t, kWriteGroupFrames>& lens) const {
  const size_t width = workers_ ? workers_->Width() : 1;
  const size_t group = std::min(remaining, kWriteGroupFrames * kMaxFramePlaintext);
  if (width > 1 && group >= 2 * kMinParallelFrame) {
    // Frames of equal size, one for each thread that can seal, none smaller than is worth a
    // hand-over and none larger than a frame may be. Peers take frames of any size in bounds.
    size_t k = std::min({width, kWriteGroupFrames, group / kMinParallelFrame});
    k = std::max(k, (group + kMaxFramePlaintext - 1) / kMaxFramePlaintext);
    for (size_t j = 0; j < k; ++j) lens[j] = group / k + (j < group % k ? 1 : 0);
    return k;
  }
  const size_t k = (group + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
  for (size_t j = 0; j < k; ++j) lens[j] = std::min(kMaxFramePlaintext, group - j * kMaxFramePlaintext);
  return k;
}

base::Result<size_t> SecureConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) return 0;
  base::MutexLock lk(write_mu_);
  uint8_t* const out = write_buf_.get();
  size_t done = 0;
  while (done < buf.size()) {
    std::array<size_t, kWriteGroupFrames> lens{}, in_off{}, out_off{};
    const size_t k = PlanFrames(buf.size() - done, lens);
    size_t in = done, total = 0;
    for (size_t j = 0; j < k; ++j) {
      in_off[j] = in;
      out_off[j] = total;
      in += lens[j];
      total += kFrameHeaderSize + lens[j] + kFrameTagSize;
    }
    // Counters are taken here, in frame order, by the one thread that writes; whoever seals a
    // frame only fills its slot. The counter moves on even when the frames are not sent: a
    // nonce is never reused.
    const uint64_t first = write_nonce_counter_.fetch_add(k);
    auto seal = [&](size_t j) {
      uint8_t* const frame = out + out_off[j];
      const size_t n = lens[j];
      const Nonce nonce = MakeNonce(!is_client_, first + j);
      unsigned long long maclen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame + kFrameHeaderSize, frame + kFrameHeaderSize + n,
                                                         &maclen, buf.data() + in_off[j], n, nullptr, 0, nullptr,
                                                         nonce.data(), key_.data());
      const size_t clen = n + kFrameTagSize;
      frame[0] = static_cast<uint8_t>(clen >> 8);
      frame[1] = static_cast<uint8_t>(clen);
    };
    if (k > 1 && workers_) {
      workers_->ParallelFor(k, seal);
    } else {
      for (size_t j = 0; j < k; ++j) seal(j);
    }
    if (sock_) {
      // The frames lie back to back: one call puts them all on the socket.
      if (auto w = conn_->Write(std::span<const uint8_t>(out, total)); !w) return base::Fail(w.error());
    } else {
      // Other connections (a WebSocket message per write, KCP) keep one write per frame.
      for (size_t j = 0; j < k; ++j) {
        const size_t len = kFrameHeaderSize + lens[j] + kFrameTagSize;
        if (auto w = conn_->Write(std::span<const uint8_t>(out + out_off[j], len)); !w) return base::Fail(w.error());
      }
    }
    done = in;
  }
  return buf.size();
}

base::Status SecureConn::FillTo(size_t need, size_t plain_end) {
  auto r = Fill(need, plain_end, true);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<bool> SecureConn::Fill(size_t need, size_t plain_end, bool wait) {
  uint8_t* const buf = ReadBuf();
  while (rx_end_ - rx_off_ < need) {
    if (rx_off_ + need > kReadAheadSize) {
      // The frame would run past the end: move its start to the front (what is left of earlier
      // frames has been handed out).
      std::memmove(buf, buf + rx_off_, rx_end_ - rx_off_);
      rx_end_ -= rx_off_;
      rx_off_ = 0;
    }
    const std::span<uint8_t> room(buf + rx_end_, kReadAheadSize - rx_end_);
    auto n = ReadBelow(room, wait);
    if (!n) {
      if (n.error().Is(base::ErrEOF) && rx_end_ - rx_off_ != plain_end) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    if (!*n) return false;
    rx_end_ += **n;
  }
  return true;
}

base::Error SecureConn::AuthError(uint64_t counter, size_t clen) const {
  return base::Error::WithCause(
      fmt::format("decryption failed: local={} remote={} is_client={} read_nonce={} ciphertext_len={}: {}",
                  conn_->LocalAddr(), conn_->RemoteAddr(), is_client_, counter, clen, ErrAuthFailed().What()),
      ErrAuthFailed());
}

namespace {
// The ciphertext length in a frame header, or 0 when it is out of bounds.
size_t FrameLength(const uint8_t* hdr) {
  const size_t clen = (size_t{hdr[0]} << 8) | hdr[1];
  return clen < kMinFrameCiphertext || clen > kMaxFrameCiphertext ? 0 : clen;
}
}  // namespace

base::Status SecureConn::ReadFrames() {
  n_opened_ = next_opened_ = 0;
  if (rx_off_ == rx_end_) rx_off_ = rx_end_ = 0;
  if (auto s = FillTo(kFrameHeaderSize, 0); !s) return s;
  {
    const size_t clen = (size_t{read_buf_[rx_off_]} << 8) | read_buf_[rx_off_ + 1];
    if (clen < kMinFrameCiphertext) return base::Fail("invalid ciphertext length: too short");
    if (clen > kMaxFrameCiphertext) return base::Fail("invalid ciphertext length: too long");
    if (auto s = FillTo(kFrameHeaderSize + clen, kFrameHeaderSize); !s) return s;
  }
  // FillTo may have moved the frame to the front of the buffer. With workers, every further
  // frame already here whole is taken too (a bad length stays for the next read to report).
  uint8_t* const base = read_buf_.data();
  struct Frame {
    size_t at;
    size_t clen;
  };
  std::array<Frame, kReadBatchFrames> frames{};
  size_t n = 0, total = 0;
  for (size_t at = rx_off_;;) {
    const size_t clen = (size_t{base[at]} << 8) | base[at + 1];
    frames[n++] = {at, clen};
    total += clen;
    at += kFrameHeaderSize + clen;
    if (!workers_ || workers_->Width() == 1 || n == kReadBatchFrames || rx_end_ - at < kFrameHeaderSize) break;
    const size_t next = FrameLength(base + at);
    if (next == 0 || rx_end_ - at - kFrameHeaderSize < next) break;
  }

  const uint64_t first = read_nonce_counter_.fetch_add(n);
  std::array<bool, kReadBatchFrames> ok{};
  auto open = [&](size_t j) {
    uint8_t* const ct = base + frames[j].at + kFrameHeaderSize;
    const size_t plen = frames[j].clen - kFrameTagSize;
    // The dialling side reads the accepting side's frames, and those carry direction 1.
    const Nonce nonce = MakeNonce(is_client_, first + j);
    ok[j] = crypto_aead_chacha20poly1305_ietf_decrypt_detached(ct, nullptr, ct, plen, ct + plen, nullptr, 0,
                                                               nonce.data(), key_.data()) == 0;
  };
  if (n > 1 && total >= 2 * kMinParallelFrame) {
    workers_->ParallelFor(n, open);
  } else {
    for (size_t j = 0; j < n; ++j) {
      open(j);
      if (!ok[j]) break;
    }
  }
  size_t good = 0;
  while (good < n && ok[good]) {
    opened_[good] = {frames[good].at + kFrameHeaderSize, frames[good].at + frames[good].clen + kFrameHeaderSize -
                                                             kFrameTagSize};
    ++good;
  }
  n_opened_ = good;
  rx_off_ = frames[n - 1].at + kFrameHeaderSize + frames[n - 1].clen;
  if (good < n) {
    // What the frames after it held is never handed out, opened or not.
    read_err_ = AuthError(first + good, frames[good].clen);
    if (good == 0) return base::Fail(*read_err_);
  }
  return base::Ok();
}

base::Result<size_t> SecureConn::Read(std::span<uint8_t> buf) {
  base::MutexLock lk(read_mu_);
  return ReadLocked(buf);
}

base::Result<size_t> SecureConn::ReadLocked(std::span<uint8_t> buf) {
  if (next_opened_ == n_opened_) {
    if (read_err_) return base::Fail(*read_err_);
    if (auto s = ReadFrames(); !s) return base::Fail(s.error());
  }
  return TakePlain(buf);
}

base::Result<std::optional<size_t>> SecureConn::ReadReady(std::span<uint8_t> buf) {
  base::MutexLock lk(read_mu_);
  if (next_opened_ == n_opened_ && !read_err_) {
    // Only a whole frame is opened here; ReadFrames then finds it without waiting and reports a
    // bad length as a blocking read would.
    if (rx_off_ == rx_end_) rx_off_ = rx_end_ = 0;
    auto h = Fill(kFrameHeaderSize, 0, false);
    if (!h) return base::Fail(h.error());
    if (!*h) return std::optional<size_t>();
    const size_t clen = FrameLength(read_buf_.data() + rx_off_);
    if (clen > 0) {
      auto b = Fill(kFrameHeaderSize + clen, kFrameHeaderSize, false);
      if (!b) return base::Fail(b.error());
      if (!*b) return std::optional<size_t>();
    }
  }
  auto n = ReadLocked(buf);
  if (!n) return base::Fail(n.error());
  return std::optional<size_t>(*n);
}

bool SecureConn::ReadyHereLocked() const {
  if (next_opened_ < n_opened_ || read_err_) return true;
  if (rx_end_ - rx_off_ < kFrameHeaderSize) return false;
  const size_t clen = FrameLength(read_buf_.data() + rx_off_);
  return clen == 0 || rx_end_ - rx_off_ >= kFrameHeaderSize + clen;
}

bool SecureConn::ReadyHere(bool parking) {
  base::MutexLock lk(read_mu_);
  const bool here = ReadyHereLocked();
  if (parking && !here && rx_off_ == rx_end_ && !read_buf_.empty()) {
    rx_off_ = rx_end_ = 0;
    bytepool::Pool::Default().Put(std::move(read_buf_));
  }
  return here;
}

size_t SecureConn::TakePlain(std::span<uint8_t> buf) {
  Opened& o = opened_[next_opened_];
  const size_t n = std::min(buf.size(), o.end - o.off);
  if (n > 0) std::memcpy(buf.data(), read_buf_.data() + o.off, n);
  o.off += n;
  if (o.off == o.end) ++next_opened_;
  return n;
}

base::Status SecureConn::Close() {
  if (closed_.exchange(true)) return base::Ok();
  return conn_->Close();
}

}  // namespace vendral::crypto
