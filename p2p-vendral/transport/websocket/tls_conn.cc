/*
 * Runs TLS over a carrier connection with OpenSSL working purely in memory. Carrier bytes go into
 * net_in_ and come out decrypted through SSL_read; the records OpenSSL produces collect in
 * net_out_ until Flush or Write sends them. mu_ covers the OpenSSL calls and both BIOs and is free
 * during carrier reads and writes, so a reader waiting for the network does not hold up a writer.
 * wmu_ is taken before mu_ and covers out_buf_ and the carrier write. Client and Server complete
 * the handshake before they hand out a connection.
 */
#include "p2p-vendral/transport/websocket/tls_conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

#include "base/mutex.h"

namespace vendral::transport::websocket {

namespace {

// Size of in_buf_ and so the most ciphertext one Feed takes: room for at least three full TLS
// records.
constexpr size_t kReadChunk = 64 * 1024;

// Takes the oldest entry of the thread's error queue and drops the rest, since SSL_get_error looks
// at that queue and a stale entry would distort the verdict on a later call.
std::string OpenSSLText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "unknown error";
}

bool IsIP(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

base::Result<std::shared_ptr<TLSContext>> TLSContext::NewClient(const std::string& roots_pem) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return base::Fail("tls: " + OpenSSLText());
  // From here the shared pointer owns the SSL_CTX, so the early returns below free it.
  std::shared_ptr<TLSContext> out(new TLSContext(c));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  if (roots_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(c) != 1) return base::Fail("tls: loading system roots: " + OpenSSLText());
    return out;
  }
  BIO* b = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  int added = 0;
  // The store takes its own reference, hence the X509_free. The loop ends on a failed parse,
  // normally the end of the text, which leaves an error queued; that is why the queue is cleared
  // afterwards.
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, x) == 1;
    X509_free(x);
  }
  BIO_free(b);
  ERR_clear_error();
  if (added == 0) return base::Fail("tls: no certificates in the roots");
  return out;
}

// The leaf certificate must come first in the PEM text; those after it are sent to clients as the
// chain. The key is loaded last because it is checked against the leaf.
base::Result<std::shared_ptr<TLSContext>> TLSContext::NewServer(const std::string& cert_chain_pem,
                                                                const std::string& key_pem) {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (c == nullptr) return base::Fail("tls: " + OpenSSLText());
  std::shared_ptr<TLSContext> out(new TLSContext(c));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  BIO* b = BIO_new_mem_buf(cert_chain_pem.data(), static_cast<int>(cert_chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(c, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    if (SSL_CTX_add_extra_chain_cert(c, x) != 1) {  // takes ownership on success
      X509_free(x);
      ok = false;
    }
  }
  BIO_free(b);
  ERR_clear_error();
  if (!ok) return base::Fail("tls: failed to load the certificate chain");
  b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ok = k != nullptr && SSL_CTX_use_PrivateKey(c, k) == 1 && SSL_CTX_check_private_key(c) == 1;
  EVP_PKEY_free(k);
  if (!ok) return base::Fail("tls: failed to load the private key: " + OpenSSLText());
  return out;
}

TLSConn::TLSConn(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx, SSL* ssl)
    : LayeredReadiness(*raw),
      raw_(std::move(raw)),
      ctx_(std::move(ctx)),
      ssl_(ssl),
      in_buf_(kReadChunk) {
  net_in_ = BIO_new(BIO_s_mem());
  net_out_ = BIO_new(BIO_s_mem());
  // An empty net_in_ has to read as "try again", not as end of stream: OpenSSL then reports
  // SSL_ERROR_WANT_READ, on which Handshake and ReadSome fetch more bytes.
  BIO_set_mem_eof_return(net_in_, -1);
  SSL_set_bio(ssl_, net_in_, net_out_);  // the SSL object owns both now
}

TLSConn::~TLSConn() { SSL_free(ssl_); }

base::Result<std::shared_ptr<TLSConn>> TLSConn::Client(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx,
                                                       const std::string& server_name) {
  SSL* ssl = SSL_new(ctx->Raw());
  if (ssl == nullptr) return base::Fail("tls: " + OpenSSLText());
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(raw), std::move(ctx), ssl));
  SSL_set_connect_state(ssl);
  // An IP literal is compared with the certificate's IP addresses and sent without SNI, which
  // carries host names only.
  if (IsIP(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
  if (auto st = c->Handshake(); !st) return base::Fail(st.error());
  return c;
}

base::Result<std::shared_ptr<TLSConn>> TLSConn::Server(base::ConnPtr raw, std::shared_ptr<TLSContext> ctx) {
  SSL* ssl = SSL_new(ctx->Raw());
  if (ssl == nullptr) return base::Fail("tls: " + OpenSSLText());
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(raw), std::move(ctx), ssl));
  SSL_set_accept_state(ssl);
  if (auto st = c->Handshake(); !st) return base::Fail(st.error());
  return c;
}

// The verification result comes first because it names the exact reason, where the error queue
// holds just a general failure.
base::Error TLSConn::SSLError(int rc, int err) {
  (void)rc;
  long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK) {
    ERR_clear_error();
    return base::Errorf("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(v));
  }
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::ErrUnexpectedEOF;
  return base::Error("tls: " + OpenSSLText());
}

base::Status TLSConn::Handshake() {
  for (;;) {
    int rc, err = 0;
    {
      base::MutexLock lk(mu_);
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) err = SSL_get_error(ssl_, rc);
    }
    // Flushed before the result is looked at: the step that completes or fails the handshake may
    // itself have produced a last message or an alert the peer needs.
    if (auto st = Flush(); !st) return st;
    if (rc == 1) return base::Ok();
    if (err != SSL_ERROR_WANT_READ) return base::Fail(SSLError(rc, err));
    if (auto st = Feed(true); !st) {
      // The peer hung up mid-handshake, most often because it refused our certificate.
      if (st.error().Is(base::ErrEOF)) return base::Fail(base::ErrUnexpectedEOF);
      return base::Fail(st.error());
    }
  }
}

base::Status TLSConn::Flush() {
  // Held until the carrier write is done. TLS numbers its records, so if another thread could
  // drain net_out_ and write in between, the peer would get them out of order and fail to decrypt.
  base::MutexLock wl(wmu_);
  {
    base::MutexLock lk(mu_);
    size_t n = BIO_ctrl_pending(net_out_);
    if (n == 0) return base::Ok();
    out_buf_.resize(n);
    BIO_read(net_out_, out_buf_.data(), static_cast<int>(n));
  }
  auto w = raw_->Write(out_buf_);
  if (!w) return base::Fail(w.error());
  return base::Ok();
}

// Returns false when ReadBelow had nothing to give without waiting. No lock guards in_buf_ during
// the read, so this relies on one reader at a time.
base::Result<bool> TLSConn::Feed(bool wait) {
  auto n = ReadBelow(in_buf_, wait);
  // A read that Close interrupts may see the socket's shutdown as an end of stream.
  if (!n) return base::Fail(closed_ ? base::ErrClosed : n.error());
  if (!*n) return false;
  base::MutexLock lk(mu_);
  BIO_write(net_in_, in_buf_.data(), static_cast<int>(**n));
  return true;
}

base::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  auto n = ReadSome(buf, true);
  if (!n) return base::Fail(n.error());
  // With wait set, ReadSome gives an empty optional only if Feed returns false.
  return **n;
}

base::Result<std::optional<size_t>> TLSConn::ReadReady(std::span<uint8_t> buf) { return ReadSome(buf, false); }

// Asks OpenSSL first and the carrier only on SSL_ERROR_WANT_READ, since decrypted bytes may be
// left from an earlier record. An empty optional means the read would wait; a partial record stays
// in OpenSSL for the next call.
base::Result<std::optional<size_t>> TLSConn::ReadSome(std::span<uint8_t> buf, bool wait) {
  if (buf.empty()) return std::optional<size_t>(0);
  int len = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    int rc, err = 0;
    bool pending;
    {
      base::MutexLock lk(mu_);
      rc = SSL_read(ssl_, buf.data(), len);
      if (rc <= 0) err = SSL_get_error(ssl_, rc);
      pending = BIO_ctrl_pending(net_out_) > 0;
    }
    // A failed flush is passed over when rc > 0: those bytes have already left OpenSSL and would
    // be lost if the error were returned.
    if (pending)  // a reply OpenSSL owes the peer (a key update, an alert)
      if (auto st = Flush(); !st && rc <= 0) return base::Fail(st.error());
    if (rc > 0) return std::optional<size_t>(static_cast<size_t>(rc));
    // The peer ended the stream properly with a close_notify.
    if (err == SSL_ERROR_ZERO_RETURN) return base::Fail(base::ErrEOF);
    if (err != SSL_ERROR_WANT_READ) return base::Fail(SSLError(rc, err));
    auto fed = Feed(wait);
    if (!fed) return base::Fail(fed.error());
    if (!*fed) return std::optional<size_t>();
  }
}

bool TLSConn::ReadyHere(bool) {
  // Bytes of the network not yet taken by OpenSSL are a record in part after a read that
  // found nothing to return: only the rest of it, from the socket, makes it readable.
  base::MutexLock lk(mu_);
  // Counts decrypted bytes only: after 4096 bytes are read from a record of 16384, 12288 are
  // pending and the next read needs no carrier.
  return SSL_pending(ssl_) > 0;
}

// Encrypts all of buf before one carrier write: 40000 bytes become records of 16384, 16384 and
// 7232 that leave together, along with replies already waiting in net_out_. The result is the full
// size or an error, not a partial count.
base::Result<size_t> TLSConn::Write(std::span<const uint8_t> buf) {
  base::MutexLock wl(wmu_);
  {
    base::MutexLock lk(mu_);
    size_t off = 0;
    while (off < buf.size()) {
      int n = SSL_write(ssl_, buf.data() + off, static_cast<int>(std::min<size_t>(buf.size() - off, INT_MAX)));
      if (n <= 0) return base::Fail(SSLError(n, SSL_get_error(ssl_, n)));
      off += static_cast<size_t>(n);
    }
    size_t n = BIO_ctrl_pending(net_out_);
    out_buf_.resize(n);
    BIO_read(net_out_, out_buf_.data(), static_cast<int>(n));
  }
  auto w = raw_->Write(out_buf_);
  if (!w) return base::Fail(w.error());
  return buf.size();
}

}  // namespace vendral::transport::websocket
