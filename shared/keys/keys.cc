#include "shared/keys/keys.h"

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

constexpr std::array<int8_t, 256> B64Index() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB64Alphabet.size(); ++i) t[static_cast<uint8_t>(kB64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kB64Index = B64Index();

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs: just what decoding an Ed25519 point and
// mapping it to its Montgomery u needs. Variable time is fine here, the inputs are public keys.
// (A general big-number library made this map cost more than the X25519 exchange itself.)
class Fe {
 public:
  static constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

  static Fe Small(uint64_t v) { return Fe({v, 0, 0, 0, 0}); }
  // 32 little-endian bytes; the top bit is ignored.
  static Fe FromBytes(const uint8_t* s) {
    auto load = [s](size_t at) {
      uint64_t x = 0;
      for (size_t i = 0; i < 8; ++i) x |= uint64_t{s[at + i]} << (8 * i);
      return x;
    };
    return Fe({load(0) & kMask, (load(6) >> 3) & kMask, (load(12) >> 6) & kMask, (load(19) >> 1) & kMask,
               (load(24) >> 12) & kMask});
  }
  // The canonical encoding (fully reduced below p).
  std::array<uint8_t, 32> Bytes() const {
    Fe t = *this;
    t.Carry();
    // After carrying every limb is at most 2^51 - 1, so the value is below 2^255; it is p or
    // more only when all upper limbs are full and the lowest is at least 2^51 - 19.
    if (t.v_[1] == kMask && t.v_[2] == kMask && t.v_[3] == kMask && t.v_[4] == kMask && t.v_[0] >= kMask - 18) {
      t.v_[0] -= kMask - 18;
      t.v_[1] = t.v_[2] = t.v_[3] = t.v_[4] = 0;
    }
    const uint64_t* v = t.v_;
    const uint64_t words[4] = {v[0] | v[1] << 51, v[1] >> 13 | v[2] << 38, v[2] >> 26 | v[3] << 25,
                               v[3] >> 39 | v[4] << 12};
    std::array<uint8_t, 32> out;
    for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(words[i / 8] >> (8 * (i % 8)));
    return out;
  }
  bool IsZero() const {
    const auto b = Bytes();
    return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
  }
  bool operator==(const Fe& o) const { return Bytes() == o.Bytes(); }

  friend Fe operator+(const Fe& a, const Fe& b) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v_[i] = a.v_[i] + b.v_[i];
    r.Carry();
    return r;
  }
  friend Fe operator-(const Fe& a, const Fe& b) {
    // Adding 2p first keeps every limb from going below zero.
    Fe r;
    r.v_[0] = a.v_[0] + 2 * (kMask - 18) - b.v_[0];
    for (int i = 1; i < 5; ++i) r.v_[i] = a.v_[i] + 2 * kMask - b.v_[i];
    r.Carry();
    return r;
  }
  friend Fe operator*(const Fe& a, const Fe& b) {
    using u128 = unsigned __int128;
    const uint64_t* x = a.v_;
    const uint64_t* y = b.v_;
    const uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
    u128 t[5];
    t[0] = u128{x[0]} * y[0] + u128{x[1]} * y4 + u128{x[2]} * y3 + u128{x[3]} * y2 + u128{x[4]} * y1;
    t[1] = u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4 + u128{x[3]} * y3 + u128{x[4]} * y2;
    t[2] = u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4 + u128{x[4]} * y3;
    t[3] = u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] + u128{x[4]} * y4;
    t[4] = u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] + u128{x[4]} * y[0];
    Fe r;
    u128 c = 0;
    for (int i = 0; i < 5; ++i) {
      t[i] += c;
      r.v_[i] = static_cast<uint64_t>(t[i]) & kMask;
      c = t[i] >> 51;
    }
    r.v_[0] += static_cast<uint64_t>(c) * 19;
    r.Carry();
    return r;
  }
  Fe Squared(int times = 1) const {
    Fe r = *this;
    for (int i = 0; i < times; ++i) r = r * r;
    return r;
  }

  // z^(2^250 - 1) and z^11, the common part of the exponentiations below.
  static void Chain(const Fe& z, Fe* z250, Fe* z11) {
    const Fe z2 = z.Squared();
    const Fe z9 = z2.Squared(2) * z;
    *z11 = z9 * z2;
    const Fe z5 = z11->Squared() * z9;       // 2^5 - 1
    const Fe z10 = z5.Squared(5) * z5;       // 2^10 - 1
    const Fe z20 = z10.Squared(10) * z10;    // 2^20 - 1
    const Fe z40 = z20.Squared(20) * z20;    // 2^40 - 1
    const Fe z50 = z40.Squared(10) * z10;    // 2^50 - 1
    const Fe z100 = z50.Squared(50) * z50;   // 2^100 - 1
    const Fe z200 = z100.Squared(100) * z100;  // 2^200 - 1
    *z250 = z200.Squared(50) * z50;          // 2^250 - 1
  }
  // z^(p - 2), the inverse of a non-zero z.
  Fe Inverse() const {
    Fe z250, z11;
    Chain(*this, &z250, &z11);
    return z250.Squared(5) * z11;
  }
  // z^((p - 1) / 2): 1 for a non-zero square, p - 1 for a non-square.
  Fe Legendre() const {
    Fe z250, z11;
    Chain(*this, &z250, &z11);
    const Fe z252_3 = z250.Squared(2) * *this;  // 2^252 - 3
    return z252_3.Squared(2) * Squared();       // 2^254 - 10
  }

 private:
  Fe() = default;
  explicit Fe(std::array<uint64_t, 5> v) { std::copy(v.begin(), v.end(), v_); }
  void Carry() {
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < 4; ++i) {
        v_[i + 1] += v_[i] >> 51;
        v_[i] &= kMask;
      }
      v_[0] += 19 * (v_[4] >> 51);
      v_[4] &= kMask;
    }
  }
  uint64_t v_[5];
};

// d = -121665 / 121666, the Edwards curve constant.
const Fe& CurveD() {
  static const Fe d = Fe::Small(0) - Fe::Small(121665) * Fe::Small(121666).Inverse();
  return d;
}

// HKDF is looked up once: fetching an algorithm by name costs about as much as the derivation.
EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

base::Status InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) return base::Fail("libsodium initialisation failed");
  return base::Ok();
}

base::Result<KeyPair> GenerateKeyPair() {
  if (auto s = InitSodium(); !s) return base::Fail(s.error());
  KeyPair kp;
  if (crypto_sign_ed25519_keypair(kp.public_key.data(), kp.private_key.data()) != 0)
    return base::Fail("ed25519 key generation failed");
  return kp;
}

std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.37: enough base-58 digits for the rest of the number.
  std::vector<uint8_t> digits((data.size() - zeros) * 138 / 100 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    size_t j = 0;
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

base::Result<std::vector<uint8_t>> Base58Decode(std::string_view text) {
  if (text.empty()) return base::Fail("zero length string");
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Little-endian bytes of the number; log(58)/log(256) < 0.74.
  std::vector<uint8_t> num((text.size() - zeros) * 733 / 1000 + 1, 0);
  size_t len = 0;
  for (size_t i = zeros; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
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
  if (sodium_memcmp(pk->data(), priv.data() + kSeedSize, kPublicKeySize) != 0)
    return base::Fail("invalid private key: public half does not match the seed");
  return base::Ok();
}

base::Result<PrivateKey> PrivateKeyFromBase58(std::string_view text) {
  auto raw = Base58Decode(text);
  if (!raw) return base::Fail(raw.error());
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
  crypto_hash_sha512(h.data(), priv.data(), kSeedSize);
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
  static const base::Error& kBadPoint = base::Sentinel("invalid point encoding");
  auto bad = [] {
    return base::Fail(base::Error::WithCause("failed to decode Ed25519 public key: invalid point encoding", kBadPoint));
  };
  std::array<uint8_t, 32> yb;
  std::copy(pub.begin(), pub.end(), yb.begin());
  const bool x_sign = (yb[31] & 0x80) != 0;
  yb[31] &= 0x7f;
  const Fe y = Fe::FromBytes(yb.data());
  if (y.Bytes() != yb) return bad();  // non-canonical y (p or more)
  const Fe one = Fe::Small(1);
  // x^2 = (y^2 - 1) / (d y^2 + 1); d is not a square, so the denominator is never zero.
  const Fe y2 = y.Squared();
  const Fe num = y2 - one;
  const Fe den = CurveD() * y2 + one;
  if (num.IsZero()) {
    if (x_sign) return bad();  // x = 0 has no negative form
  } else if (!((num * den).Legendre() == one)) {
    // Euler's criterion: num / den is a square exactly when num * den is.
    return bad();
  }
  // u = (1 + y) / (1 - y); the identity point (y = 1) maps to u = 0.
  const Fe dd = one - y;
  const Fe u = dd.IsZero() ? Fe::Small(0) : (one + y) * dd.Inverse();
  return u.Bytes();
}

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
  sodium_memzero(scalar->data(), scalar->size());
  if (rc != 0) {
    static const base::Error& kLowOrder = base::Sentinel("bad input point: low order point");
    return base::Fail(base::Error::WithCause("ECDH failed: bad input point: low order point", kLowOrder));
  }

  SessionKey key;
  bool ok = false;
  if (EVP_KDF* kdf = Hkdf()) {
    if (EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf)) {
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

}  // namespace vendral::crypto
