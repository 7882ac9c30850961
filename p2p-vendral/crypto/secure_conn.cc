#include "p2p-vendral/crypto/secure_conn.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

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

base::Result<std::shared_ptr<SecureConn>> WrapConn(base::ConnPtr conn, std::span<const uint8_t> key, bool is_client) {
  if (key.size() != kSessionKeySize)
    return base::Fail(fmt::format("invalid key size: expected {}, got {}", kSessionKeySize, key.size()));
  if (auto s = InitSodium(); !s)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to create ChaCha20-Poly1305 cipher: {}", s.error().What()), s.error()));
  return std::shared_ptr<SecureConn>(new SecureConn(std::move(conn), key.first<kSessionKeySize>(), is_client));
}

SecureConn::SecureConn(base::ConnPtr conn, std::span<const uint8_t, kSessionKeySize> key, bool is_client)
    : conn_(std::move(conn)),
      is_client_(is_client),
      write_buf_(new uint8_t[kFrameBufferSize]),
      read_buf_(new uint8_t[kReadAheadSize]) {
  std::copy(key.begin(), key.end(), key_.begin());
}

SecureConn::~SecureConn() { sodium_memzero(key_.data(), key_.size()); }

base::Result<size_t> SecureConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lk(write_mu_);
  uint8_t* const frame = write_buf_.get();
  size_t done = 0;
  while (done < buf.size()) {
    const size_t n = std::min(kMaxFramePlaintext, buf.size() - done);
    // The counter moves on even when the frame is not sent: a nonce is never reused.
    const Nonce nonce = MakeNonce(!is_client_, write_nonce_counter_.fetch_add(1));
    unsigned long long maclen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame + kFrameHeaderSize, frame + kFrameHeaderSize + n,
                                                       &maclen, buf.data() + done, n, nullptr, 0, nullptr,
                                                       nonce.data(), key_.data());
    const size_t clen = n + kFrameTagSize;
    frame[0] = static_cast<uint8_t>(clen >> 8);
    frame[1] = static_cast<uint8_t>(clen);
    if (auto w = conn_->Write(std::span<const uint8_t>(frame, kFrameHeaderSize + clen)); !w)
      return base::Fail(w.error());
    done += n;
  }
  return buf.size();
}

base::Status SecureConn::FillTo(size_t need, size_t plain_end) {
  uint8_t* const buf = read_buf_.get();
  while (rx_end_ - rx_off_ < need) {
    if (rx_off_ + need > kReadAheadSize) {
      // The frame would run past the end: move its start to the front (what is left of earlier
      // frames has been handed out).
      std::memmove(buf, buf + rx_off_, rx_end_ - rx_off_);
      rx_end_ -= rx_off_;
      rx_off_ = 0;
    }
    auto n = conn_->Read(std::span<uint8_t>(buf + rx_end_, kReadAheadSize - rx_end_));
    if (!n) {
      if (n.error().Is(base::ErrEOF) && rx_end_ - rx_off_ != plain_end) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(n.error());
    }
    rx_end_ += *n;
  }
  return base::Ok();
}

base::Status SecureConn::ReadFrame() {
  if (rx_off_ == rx_end_) rx_off_ = rx_end_ = 0;
  if (auto s = FillTo(kFrameHeaderSize, 0); !s) return s;
  uint8_t* const frame = read_buf_.get() + rx_off_;
  const size_t clen = (size_t{frame[0]} << 8) | frame[1];
  if (clen < kMinFrameCiphertext) return base::Fail("invalid ciphertext length: too short");
  if (clen > kMaxFrameCiphertext) return base::Fail("invalid ciphertext length: too long");
  if (auto s = FillTo(kFrameHeaderSize + clen, kFrameHeaderSize); !s) return s;
  // FillTo may have moved the frame to the front of the buffer.
  uint8_t* const ct = read_buf_.get() + rx_off_ + kFrameHeaderSize;

  const uint64_t counter = read_nonce_counter_.fetch_add(1);
  // The dialling side reads the accepting side's frames, and those carry direction 1.
  const Nonce nonce = MakeNonce(is_client_, counter);
  const size_t plen = clen - kFrameTagSize;
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(ct, nullptr, ct, plen, ct + plen, nullptr, 0, nonce.data(),
                                                         key_.data()) != 0) {
    return base::Fail(base::Error::WithCause(
        fmt::format("decryption failed: local={} remote={} is_client={} read_nonce={} ciphertext_len={}: {}",
                    conn_->LocalAddr(), conn_->RemoteAddr(), is_client_, counter, clen, ErrAuthFailed().What()),
        ErrAuthFailed()));
  }
  pending_off_ = rx_off_ + kFrameHeaderSize;
  pending_end_ = pending_off_ + plen;
  rx_off_ += kFrameHeaderSize + clen;
  return base::Ok();
}

base::Result<size_t> SecureConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(read_mu_);
  if (pending_off_ == pending_end_) {
    if (auto s = ReadFrame(); !s) return base::Fail(s.error());
  }
  const size_t n = std::min(buf.size(), pending_end_ - pending_off_);
  if (n > 0) std::memcpy(buf.data(), read_buf_.get() + pending_off_, n);
  pending_off_ += n;
  return n;
}

base::Status SecureConn::Close() {
  if (closed_.exchange(true)) return base::Ok();
  return conn_->Close();
}

}  // namespace vendral::crypto
