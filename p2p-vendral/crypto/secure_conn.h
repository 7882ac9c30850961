// Encrypted stream framing over any byte-stream connection.
//
// Everything written is cut into frames of at most 65,509 plaintext bytes, each sealed with
// ChaCha20-Poly1305 under the 32-byte session key and sent as a 2-byte big-endian ciphertext
// length followed by the ciphertext and its 16-byte tag. Nonces are never sent: both sides count
// frames per direction, and byte 3 of the nonce tells the directions apart (1 for frames of the
// accepting side, 0 for frames of the dialling side), so the shared key never meets a nonce twice
// within one link.
//
// Reading takes whatever the connection has, up to 256 KiB, and opens the frames from there: a
// frame that has arrived whole costs one system call for its length and body, and several
// small frames one call between them. Bytes of a frame that is not complete yet stay buffered,
// so a read that fails on a deadline can be repeated without losing the framing.
//
// With a cipher worker set, a large write is cut into up to four frames of at least 16 KiB that
// are sealed at once by the writer and the workers, and a read that finds several large frames
// complete opens them at once. The nonce counters are still taken in frame order by the one
// thread writing or reading, the frames go out in that order, and plaintext is handed out in
// that order; a frame that fails authentication is reported once the frames before it were
// handed out, and nothing after it ever is. Small writes and reads stay on the caller's thread.
//
// One reader and one writer may run at the same time; concurrent readers (or writers) are
// serialised. Close may come from any thread and wakes blocked calls through the underlying
// connection. A frame that fails its length check or its authentication leaves the stream
// unusable: the owner closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <array>
#include <span>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/crypto/cipher_workers.h"
#include "shared/keys/keys.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"

namespace vendral::crypto {

inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kFrameTagSize = 16;
inline constexpr size_t kMaxFramePlaintext = 65'509;
inline constexpr size_t kMinFrameCiphertext = kFrameTagSize;                       // 16
inline constexpr size_t kMaxFrameCiphertext = kMaxFramePlaintext + kFrameTagSize;  // 65,525
inline constexpr size_t kFrameBufferSize = kFrameHeaderSize + kMaxFrameCiphertext;  // 65,527
// What one read from the connection may take: a frame of the largest size always fits, and
// small frames that arrive together are read with one call.
inline constexpr size_t kReadAheadSize = 256 * 1024;
static_assert(kReadAheadSize >= kFrameBufferSize);
// Frames sealed together by one write (and sent with one call on a plain socket).
inline constexpr size_t kWriteGroupFrames = 4;
// Frames opened together by one read.
inline constexpr size_t kReadBatchFrames = 16;
// The least plaintext per frame worth handing to a worker: a smaller write stays one frame on
// the writer's thread.
inline constexpr size_t kMinParallelFrame = 16 * 1024;

class SecureConn final : public base::Conn, public base::LayeredReadiness {
 public:
  ~SecureConn() override;
  SecureConn(const SecureConn&) = delete;
  SecureConn& operator=(const SecureConn&) = delete;

  // Returns the plaintext of at most one frame. Plaintext left over from an earlier frame is
  // handed out first, without reading a new frame in that call. A read into an empty buffer with
  // nothing pending still receives one whole frame and keeps it pending. The end of the stream is
  // reported as the underlying connection reports it (ErrEOF before a frame or right after a
  // length field, ErrUnexpectedEOF inside one).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Readiness, when the underlying connection has it: plaintext or a whole frame already here is
  // ready; otherwise the underlying connection's bytes are waited for. A frame that has only
  // partly arrived stays buffered until the rest comes.
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  // Opening frames writes nothing: as the connection underneath.
  bool ReadsWithoutWriting() const override { return BelowReadsWithoutWriting(); }
  // Sends buf as one or more frames, in order; an empty buf sends nothing. Underlying errors are
  // returned unchanged.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // A small write over a plain socket is one sealed frame: it fits when the socket takes that.
  bool WriteFitsNow(size_t n) override {
    return sock_ && n <= 4096 && !closed_.load() && conn_->WriteFitsNow(kFrameHeaderSize + n + kFrameTagSize);
  }
  // The first call closes the underlying connection and returns its result; later calls succeed
  // without doing anything.
  base::Status Close() override;

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string Network() const override { return conn_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return conn_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  base::Status SetDeadline(base::TimePoint t) override { return conn_->SetDeadline(t); }

  const base::ConnPtr& Underlying() const { return conn_; }
  base::Conn* Carrier() const override { return conn_.get(); }
  bool IsClient() const { return is_client_; }

 private:
  friend base::Result<std::shared_ptr<SecureConn>> WrapConn(base::ConnPtr, std::span<const uint8_t>, bool,
                                                            std::shared_ptr<CipherWorkers>);
  SecureConn(base::ConnPtr conn, std::span<const uint8_t, kSessionKeySize> key, bool is_client,
             std::shared_ptr<CipherWorkers> workers);

  // Cuts the next part of a write into frames: their plaintext lengths, returned in `lens`.
  size_t PlanFrames(size_t remaining, std::array<size_t, kWriteGroupFrames>& lens) const;
  base::Status ReadFrames() REQUIRES(read_mu_);
  base::Error AuthError(uint64_t counter, size_t clen) const;
  // Makes `need` bytes of the connection available at rx_off_. An end of the stream while only
  // `plain_end` of them were there is reported as ErrEOF, otherwise as ErrUnexpectedEOF.
  base::Status FillTo(size_t need, size_t plain_end) REQUIRES(read_mu_);
  // FillTo, or without waiting (`wait` false): false when the bytes are not all there yet.
  base::Result<bool> Fill(size_t need, size_t plain_end, bool wait) REQUIRES(read_mu_);
  // Plaintext, a failure or a whole frame is here, so a Read would not wait. A reader that parks
  // with nothing of a frame here gives the read buffer back to the pool until its next read, so
  // idle connections share a few instead of holding one each.
  bool ReadyHere(bool parking) override;
  // Under read_mu_: the same, without giving anything back.
  bool ReadyHereLocked() const REQUIRES(read_mu_);
  // Under read_mu_: the read buffer, taken from the pool when given back.
  uint8_t* ReadBuf() REQUIRES(read_mu_);
  // Read under read_mu_.
  base::Result<size_t> ReadLocked(std::span<uint8_t> buf) REQUIRES(read_mu_);
  // Under read_mu_: hands out plaintext of the current frame.
  size_t TakePlain(std::span<uint8_t> buf) REQUIRES(read_mu_);

  const base::ConnPtr conn_;
  SessionKey key_;
  const bool is_client_;
  const std::shared_ptr<CipherWorkers> workers_;  // nullptr: everything on the caller's thread
  base::SocketConn* const sock_;                  // conn_ when it is a plain socket
  std::atomic<uint64_t> write_nonce_counter_{0};
  std::atomic<uint64_t> read_nonce_counter_{0};
  std::atomic<bool> closed_{false};

  base::Mutex write_mu_;
  // Header + ciphertext + tag of the frames being sent, back to back. Its own, not the pool's:
  // only the pages small writes touch are resident, and a read buffer handed on by the pool that
  // had been a sealing buffer read a quarter slower (bench/crypto_bench.cc, reads after writes).
  std::unique_ptr<uint8_t[]> write_buf_ GUARDED_BY(write_mu_);

  base::Mutex read_mu_;
  // Bytes read from the connection and not yet opened are at [rx_off_, rx_end_). The last
  // frames are opened in place, just before rx_off_; the plaintext of frame i stays at
  // [opened_[i].off, opened_[i].end) until the reader has taken all of it, the current one being
  // opened_[next_opened_], and no read touches the buffer before the last was taken.
  struct Opened {
    size_t off = 0;
    size_t end = 0;
  };
  // kReadAheadSize bytes from the shared pool, taken by the first read and given back while a
  // reader is parked (NotifyReadable) with nothing of a frame here: an idle connection holds
  // none. Empty while given back.
  bytepool::Buffer read_buf_ GUARDED_BY(read_mu_);
  size_t rx_off_ GUARDED_BY(read_mu_) = 0;
  size_t rx_end_ GUARDED_BY(read_mu_) = 0;
  std::array<Opened, kReadBatchFrames> opened_ GUARDED_BY(read_mu_){};
  size_t n_opened_ GUARDED_BY(read_mu_) = 0;
  size_t next_opened_ GUARDED_BY(read_mu_) = 0;
  // A frame that failed authentication: reported once the frames before it were handed out,
  // and by every read after that.
  std::optional<base::Error> read_err_ GUARDED_BY(read_mu_);
};

// Wraps a connection after the handshake. `is_client` is true on the side that dialled the
// link; `workers` (optional) share the sealing and opening of large writes and reads. Fails with
// "invalid key size: expected 32, got N". Sends and reads nothing.
base::Result<std::shared_ptr<SecureConn>> WrapConn(base::ConnPtr conn, std::span<const uint8_t> key, bool is_client,
                                                   std::shared_ptr<CipherWorkers> workers = nullptr);

}  // namespace vendral::crypto
