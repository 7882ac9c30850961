// TLS over any base::Conn (OpenSSL), so TLS runs over TCP, a socket pair or anything else
// that is a byte stream. Nothing here is WebSocket-specific.
//
// One reader and one writer may run at once. OpenSSL's state is touched only under a short
// lock and only with memory buffers; the socket I/O itself runs outside it, so a reader
// blocked on the network never holds up a writer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"

namespace vendral::transport::websocket {

// The shared settings of many TLS connections (an SSL_CTX).
class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // A client context that verifies servers against `roots_pem`, or, when that is empty,
  // against the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR move them).
  static base::Result<std::shared_ptr<TLSContext>> NewClient(const std::string& roots_pem = "");
  // A server context presenting `cert_chain_pem` (leaf first) with its private key.
  static base::Result<std::shared_ptr<TLSContext>> NewServer(const std::string& cert_chain_pem,
                                                            const std::string& key_pem);
  SSL_CTX* Raw() const { return ctx_; }

 private:
  explicit TLSContext(SSL_CTX* c) : ctx_(c) {}
  SSL_CTX* ctx_;
};

class TLSConn : public base::Conn, public base::LayeredReadiness {
 public:
  // Runs the client handshake over `raw`, checking the certificate against `server_name`
  // (a DNS name or an IP address). The caller's deadlines on `raw` bound the handshake.
  static base::Result<std::shared_ptr<TLSConn>> Client(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx,
                                                       const std::string& server_name);
  static base::Result<std::shared_ptr<TLSConn>> Server(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx);
  ~TLSConn() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Readiness over the connection below's (a plain socket's): decrypted bytes are ready at once;
  // a record that came in part waits in OpenSSL for the rest, which the socket's readiness
  // announces.
  base::Result<std::optional<size_t>> ReadReady(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes the connection below at once (no close_notify): blocked calls wake.
  base::Status Close() override {
    closed_ = true;
    return raw_->Close();
  }
  std::string LocalAddr() const override { return raw_->LocalAddr(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::string Network() const override { return raw_->Network(); }
  base::Status SetReadDeadline(base::TimePoint t) override { return raw_->SetReadDeadline(t); }
  base::Status SetWriteDeadline(base::TimePoint t) override { return raw_->SetWriteDeadline(t); }

 private:
  TLSConn(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx, SSL* ssl);
  base::Status Handshake();
  // Moves what OpenSSL produced to the connection below, in order.
  base::Status Flush();
  // Reads from the connection below into OpenSSL; with `wait` false, nothing (false) when a read
  // would wait.
  base::Result<bool> Feed(bool wait);
  base::Result<std::optional<size_t>> ReadSome(std::span<uint8_t> buf, bool wait);
  // Decrypted bytes wait in OpenSSL.
  bool ReadyHere(bool parking) override;
  base::Error SSLError(int rc, int err);

  base::ConnPtr raw_;
  std::shared_ptr<TLSContext> ctx_;
  SSL* ssl_;
  BIO* net_in_;   // bytes from the network, read by OpenSSL
  BIO* net_out_;  // bytes OpenSSL wants sent
  base::Mutex mu_;   // guards ssl_ and both BIOs
  base::Mutex wmu_;  // keeps the bytes sent in the order OpenSSL produced them
  std::vector<uint8_t> in_buf_;   // the reader's
  std::vector<uint8_t> out_buf_ GUARDED_BY(wmu_);
  std::atomic<bool> closed_{false};
};

}  // namespace vendral::transport::websocket
