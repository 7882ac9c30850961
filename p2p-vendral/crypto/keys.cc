/*
 * Reads and writes Ed25519 keys as text and derives the session key that two nodes share. Text
 * goes through the base58, base64 and hex codecs, then through size checks before it becomes a
 * fixed-size key. For a session, both Ed25519 keys are converted to X25519 form, multiplied, and
 * the result is put through HKDF. Code that calls libsodium's key functions goes through
 * InitSodium first, and temporary buffers with secret bytes are wiped once they have been used.
 */
#include "p2p-vendral/crypto/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

namespace vendral::crypto {
namespace {

constexpr std::string_view kB58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of each base58 character, -1 outside the alphabet.
constexpr std::array<int8_t, 128> B58Index() {
  std::array<int8_t, 128> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB58Alphabet.size(); ++i) t[static_cast<uint8_t>(kB58Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB58Index = B58Index();

// The table covers all 256 byte values, so the decoder can index it with any input byte. '=' is -1
// here like other foreign bytes, so padding has to be recognised before the lookup.
constexpr std::array<int8_t, 256> B64Index() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB64Alphabet.size(); ++i) t[static_cast<uint8_t>(kB64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Index = B64Index();

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn NewBn() { return Bn(BN_new()); }

// Little-endian 32 bytes to a number and back.
Bn FromLE(const uint8_t* p) { return Bn(BN_lebin2bn(p, 32, nullptr)); }

}  // namespace

base::Status InitSodium() {
  // The static makes sodium_init run once, even with several threads arriving together, and keeps
  // its result: a failure is reported again on later calls. sodium_init returns 1 when the library
  // was already set up, so only a negative value is an error.
  static const int rc = sodium_init();
  if (rc < 0) return base::Fail("libsodium initialisation failed");
  return base::Ok();
}

// The private key is libsodium's 64-byte form: the 32-byte seed followed by a copy of the public
// key. CheckPrivateKey relies on that layout.
base::Result<KeyPair> GenerateKeyPair() {
  if (auto s = InitSodium(); !s) return base::Fail(s.error());
  KeyPair kp;
  if (crypto_sign_ed25519_keypair(kp.public_key.data(), kp.private_key.data()) != 0)
    return base::Fail("ed25519 key generation failed");
  return kp;
}

// Repeated division by 58, done digit by digit on a little-endian array. Leading zero bytes do not
// change the number, so each is written as one '1' instead. For example {0, 1, 0} has one leading
// zero and the number 256 = 4 * 58 + 24, which gives "15R". Empty input gives an empty string.
std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the rest of the number.
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
    // Multiplies the number so far by 256 and adds the new byte. The loop runs past len while a
    // carry remains, which is how the number gains digits. A step handles at most 255 + 256 * 57 =
    // 14847, far inside 32 bits.
    for (; j < len || carry != 0; ++j) {
      carry += 256u * digits[j];
      digits[j] = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  std::string out(zeros, '1');
  out.reserve(zeros + len);
  for (size_t j = len; j-- > 0;) out.push_back(kB58Alphabet[digits[j]]);
  return out;
}

// The reverse of Base58Encode: multiply by 58, add the digit, then restore one zero byte for each
// leading '1'. "5R" is 4 * 58 + 24 = 256, held as {0, 1} and returned as {1, 0}. Empty text is an
// error here, although Base58Encode produces it for empty data.
base::Result<std::vector<uint8_t>> Base58Decode(std::string_view text) {
  if (text.empty()) return base::Fail("zero length string");
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Little-endian bytes of the number; log(58)/log(256) < 0.74.
  std::vector<uint8_t> num((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The index table has only 128 entries, so this test must come before the lookup.
    if (c & 0x80) return base::Fail("high-bit set on invalid digit");
    int d = kB58Index[c];
    if (d < 0) return base::Fail(fmt::format("invalid base58 digit ('{}')", static_cast<char>(c)));
    uint32_t carry = static_cast<uint32_t>(d);
    size_t j = 0;
    for (; j < len || carry != 0; ++j) {
      carry += 58u * num[j];
      num[j] = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    len = j;
  }
  std::vector<uint8_t> out(zeros, 0);
  out.reserve(zeros + len);
  for (size_t j = len; j-- > 0;) out.push_back(num[j]);
  return out;
}

std::string NodeIDFromPublicKey(std::span<const uint8_t, kPublicKeySize> pub) { return Base58Encode(pub); }

// Base64 is tried only when the text is not valid base58; base58 text of the wrong length fails on
// size without a second attempt. A padded base64 key of 32 bytes ends in '=', which base58 lacks,
// so it does reach the second decoder.
base::Result<PublicKey> NodeIDToPublicKey(std::string_view node_id) {
  std::vector<uint8_t> raw;
  if (auto b58 = Base58Decode(node_id)) {
    raw = std::move(*b58);
  } else {
    auto b64 = Base64Decode(node_id);
    if (!b64) return base::Fail(base::Error::WithCause(
        fmt::format("failed to decode node ID (tried base58 and base64): {}", b64.error().What()), b64.error()));
    raw = std::move(*b64);
  }
  if (raw.size() != kPublicKeySize)
    return base::Fail(fmt::format("invalid public key size: expected {}, got {}", kPublicKeySize, raw.size()));
  PublicKey pk;
  std::copy(raw.begin(), raw.end(), pk.begin());
  return pk;
}

std::string PrivateKeyToBase58(const PrivateKey& key) { return Base58Encode(key); }

// Computes the public key from the seed, the first 32 bytes, and ignores the public half stored
// behind it. That is what lets CheckPrivateKey compare the two.
base::Result<PublicKey> PublicKeyFromPrivate(std::span<const uint8_t> priv) {
  if (priv.size() != kPrivateKeySize)
    return base::Fail(fmt::format("invalid private key size: expected {}, got {}", kPrivateKeySize, priv.size()));
  if (auto s = InitSodium(); !s) return base::Fail(s.error());
  PublicKey pk;
  std::array<uint8_t, kPrivateKeySize> sk;
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), priv.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

base::Status CheckPrivateKey(std::span<const uint8_t> priv) {
  auto pk = PublicKeyFromPrivate(priv);
  if (!pk) return base::Fail(pk.error());
  // PublicKeyFromPrivate has already refused other lengths, so the 32 bytes after the seed exist.
  if (sodium_memcmp(pk->data(), priv.data() + kSeedSize, kPublicKeySize) != 0)
    return base::Fail("invalid private key: public half does not match the seed");
  return base::Ok();
}

base::Result<PrivateKey> PrivateKeyFromBase58(std::string_view text) {
  auto raw = Base58Decode(text);
  if (!raw) return base::Fail(raw.error());
  // Wiping clears the bytes but leaves the vector's length, so the message can still give the size
  // that was received.
  if (raw->size() != kPrivateKeySize) {
    sodium_memzero(raw->data(), raw->size());
    return base::Fail(fmt::format("invalid private key size: expected {}, got {}", kPrivateKeySize, raw->size()));
  }
  PrivateKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  sodium_memzero(raw->data(), raw->size());
  if (auto s = CheckPrivateKey(key); !s) return base::Fail(s.error());
  return key;
}

base::Result<X25519Key> Ed25519PrivateToX25519(std::span<const uint8_t> priv) {
  if (priv.size() != kPrivateKeySize) return base::Fail("invalid Ed25519 private key length: expected 64 bytes");
  if (auto s = InitSodium(); !s) return base::Fail(s.error());
  std::array<uint8_t, crypto_hash_sha512_BYTES> h;
  // Ed25519 itself expands its seed with SHA-512 and uses the first half as the scalar. Doing the
  // same here makes the X25519 key match the public key that peers convert with
  // Ed25519PublicToX25519.
  crypto_hash_sha512(h.data(), priv.data(), kSeedSize);
  // X25519 clamping: clear the three lowest bits, clear bit 255 and set bit 254. A last byte of
  // 0xff becomes 0x7f, and 0x00 becomes 0x40.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  X25519Key out;
  std::copy_n(h.begin(), out.size(), out.begin());
  sodium_memzero(h.data(), h.size());
  return out;
}

// RFC 8032 point decoding (5.1.3) followed by the birational map u = (1 + y) / (1 - y).
// Written out instead of libsodium's converter because that one also refuses points of small or
// mixed order, which peers accept here: a small-order point is refused later, by X25519.
base::Result<X25519Key> Ed25519PublicToX25519(std::span<const uint8_t> pub) {
  if (pub.size() != kPublicKeySize) return base::Fail("invalid Ed25519 public key length: expected 32 bytes");
  static const base::Error kBadPoint("invalid point encoding");
  auto bad = [] {
    return base::Fail(base::Error::WithCause("failed to decode Ed25519 public key: invalid point encoding", kBadPoint));
  };
  std::array<uint8_t, 32> yb;
  std::copy(pub.begin(), pub.end(), yb.begin());
  // The top bit of the last byte is the sign of x and the other 255 bits are y. The sign must be
  // cleared before y is compared with p. It does not enter u, so a point and its negative convert
  // to the same X25519 key.
  const bool x_sign = (yb[31] & 0x80) != 0;
  yb[31] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = NewBn(), d = NewBn(), y = FromLE(yb.data()), one = NewBn(), t = NewBn(), num = NewBn(), den = NewBn(),
     x2 = NewBn(), e = NewBn(), u = NewBn();
  if (!ctx || !p || !d || !y || !one || !t || !num || !den || !x2 || !e || !u)
    return base::Fail("out of memory");
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return bad();  // non-canonical y
  BN_one(one.get());
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // Subtracting from p negates the fraction modulo p.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(num.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(den.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(den.get(), den.get(), one.get(), p.get(), ctx.get());
  // A null result means the denominator has no inverse; going on would use a meaningless value.
  if (BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr) return bad();
  BN_mod_mul(x2.get(), num.get(), den.get(), p.get(), ctx.get());
  // x^2 is zero for y = 1 and y = p - 1. These need their own branch, because the power below
  // would give 0 and not 1.
  if (BN_is_zero(x2.get())) {
    if (x_sign) return bad();  // x = 0 has no negative form
  } else {
    // Euler's criterion: x^2 must be a square modulo p.
    BN_sub(e.get(), p.get(), one.get());
    // p - 1 is even, so the shift gives exactly (p - 1) / 2. Raising to that power yields 1 for a
    // nonzero square and p - 1 for a non-square.
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    if (!BN_is_one(t.get())) return bad();
  }
  // u = (1 + y) / (1 - y); the identity point (y = 1) maps to u = 0.
  BN_mod_add(num.get(), one.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(den.get(), one.get(), y.get(), p.get(), ctx.get());
  if (BN_is_zero(den.get())) {
    BN_zero(u.get());
  } else {
    // No null check is needed for a missing inverse: p is prime and the denominator is not zero
    // here.
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(u.get(), num.get(), den.get(), p.get(), ctx.get());
  }
  X25519Key out;
  // Pads with zero bytes up to 32, so a small u still fills the whole key.
  if (BN_bn2lebinpad(u.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    return base::Fail("failed to encode X25519 public key");
  return out;
}

// Each side combines its own private key with the other's public key and reaches the same X25519
// result. The HKDF input holds nothing that depends on the caller's role, so both ends derive the
// same key.
base::Result<SessionKey> DeriveSharedKey(std::span<const uint8_t> own_priv, std::span<const uint8_t> peer_pub) {
  auto scalar = Ed25519PrivateToX25519(own_priv);
  if (!scalar)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to convert local private key: {}", scalar.error().What()), scalar.error()));
  auto peer = Ed25519PublicToX25519(peer_pub);
  if (!peer)
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to convert peer public key: {}", peer.error().What()), peer.error()));
  std::array<uint8_t, crypto_scalarmult_BYTES> shared;
  int rc = crypto_scalarmult(shared.data(), scalar->data(), peer->data());
  // Wiped before rc is looked at, so the failure path does not leave the scalar behind either.
  sodium_memzero(scalar->data(), scalar->size());
  if (rc != 0) {
    static const base::Error kLowOrder("bad input point: low order point");
    return base::Fail(base::Error::WithCause("ECDH failed: bad input point: low order point", kLowOrder));
  }

  SessionKey key;
  // Stays false if the fetch, the context or the derivation fails. All three outcomes pass through
  // the wipe of the shared secret before the error is returned.
  bool ok = false;
  if (EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr)) {
    if (EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf)) {
      // A writable array, because the parameter constructor takes a plain char pointer. The length
      // 0 passed with it makes OpenSSL measure the string itself.
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared.data(), shared.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kSessionKeyInfo.data()),
                                            kSessionKeyInfo.size()),
          OSSL_PARAM_construct_end(),
      };
      ok = EVP_KDF_derive(kctx, key.data(), key.size(), params) == 1;
      EVP_KDF_CTX_free(kctx);
    }
    EVP_KDF_free(kdf);
  }
  sodium_memzero(shared.data(), shared.size());
  if (!ok) return base::Fail("HKDF key derivation failed: hkdf: derivation error");
  return key;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64Alphabet[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left over and sit at the top of the 24-bit group as if zeros followed.
    // A single 0xff gives the indices 63 and 48, hence "/w==".
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Padded standard base64. Line breaks are skipped; the error names the offset of the first
// offending byte of the input, padding errors included.
base::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) { return base::Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  // Advances i past the byte it returns and stores that byte's offset in the argument. At the end
  // of the input the argument keeps its old value.
  auto next = [&](size_t& at) -> int {  // index of the next non-newline byte or -1 at the end
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size()) return -1;
    at = i;
    return static_cast<unsigned char>(text[i++]);
  };
  for (;;) {
    uint32_t v = 0;
    int got = 0;
    size_t at = 0, first = 0;
    for (; got < 4; ++got) {
      int c = next(at);
      if (got == 0) first = at;
      if (c < 0) {
        // Input may end only between groups of four, so empty text, or text with nothing but line
        // breaks, decodes to no bytes.
        if (got == 0) return out;
        return illegal(first);  // truncated quantum
      }
      if (c == '=') {
        // Padding is only valid in the third or fourth place of a quantum.
        if (got < 2) return illegal(at);
        if (got == 2) {
          size_t at2 = 0;
          int c2 = next(at2);
          if (c2 < 0) return illegal(text.size());
          if (c2 != '=') return illegal(at2 - 1);
        }
        size_t at3 = 0;
        if (next(at3) >= 0) return illegal(at3);  // data after the padding
        // Shifts the two or three digits up to where a full group would have them. "/w==" has v =
        // 0xff0, shifted by 12 to 0xff0000, and yields the single byte 0xff. Bits below the last
        // whole byte are dropped unchecked.
        v <<= 6 * (4 - got);
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (got == 3) out.push_back(static_cast<uint8_t>(v >> 8));
        return out;
      }
      int d = kB64Index[static_cast<size_t>(c)];
      if (d < 0) return illegal(at);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
}

// Takes either letter case and no prefix: "0x" fails at byte 1. Whole pairs are checked before the
// length, so "0g1" reports the bad digit and "abc" the odd length. Empty text gives an empty
// vector.
base::Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0) return base::Fail(fmt::format("invalid hex byte at input byte {}", i));
    if (lo < 0) return base::Fail(fmt::format("invalid hex byte at input byte {}", i + 1));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) return base::Fail("odd length hex string");
  return out;
}

}  // namespace vendral::crypto
