// Test-only: a certificate authority and server certificates made at test time.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace vendral::transport::websocket::testing {

// Owns one reference to the key and one to the certificate, and frees both. It can be moved but
// not copied, since two owners would free the same objects twice; a move leaves null pointers
// behind, which the OpenSSL free functions accept.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string keyPEM, certPEM;
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;
  KeyAndCert(KeyAndCert&& o) noexcept : key(o.key), cert(o.cert), keyPEM(std::move(o.keyPEM)), certPEM(std::move(o.certPEM)) {
    o.key = nullptr;
    o.cert = nullptr;
  }
  ~KeyAndCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

namespace detail {
inline std::string ToPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
inline std::string ToPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extensions that depend on the issuer or subject are worked out from the certificates named
  // here.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, at the end of the list for -1, so this one is still ours to free.
  X509_add_ext(cert, e, -1);
  X509_EXTENSION_free(e);
}
// A null `issuer` makes a self-signed authority and leaves `san` unused; otherwise the issuer's
// key signs a server certificate that cannot itself sign others.
inline KeyAndCert Make(const std::string& cn, const KeyAndCert* issuer, const std::string& san) {
  KeyAndCert out;
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  static long serial = 1;
  // Incremented before use, so the first certificate gets serial 2 and later ones from the same
  // process differ.
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), ++serial);
  // Valid from an hour ago until 24 hours from now, so a slightly slow clock does not reject it.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 24 * 3600);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert : out.cert;
  // For an authority this reads its own subject, which must therefore be filled in by now.
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  if (issuer == nullptr) {
    AddExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert, issuerCert, NID_ext_key_usage, "serverAuth");
    AddExt(out.cert, issuerCert, NID_subject_alt_name, san.c_str());
  }
  // The signature covers every field and extension set above, so it has to come last.
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
  out.keyPEM = ToPEM(out.key);
  out.certPEM = ToPEM(out.cert);
  return out;
}
}  // namespace detail

// A self-signed certificate authority.
inline KeyAndCert MakeCA(const std::string& cn) { return detail::Make(cn, nullptr, ""); }
// A server certificate for localhost and 127.0.0.1, signed by `ca`.
inline KeyAndCert MakeServerCert(const KeyAndCert& ca) {
  return detail::Make("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
}

}  // namespace vendral::transport::websocket::testing
