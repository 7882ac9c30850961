/*
 * Tests the base58 and base64 codecs, node IDs, stored private keys and the derivation of the
 * session key. Codecs and refusals are held to fixed vectors and exact error texts, so rewording a
 * message breaks a test. Key conversion is checked against libsodium's own converters and against
 * Python programs that redo the arithmetic with big integers and print hex. A failed Python run
 * fails the test instead of skipping it. The tests share no state and generate random key pairs,
 * so those inputs differ from run to run.
 */
#include "shared/keys/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sstream>

#include "shared/keys/hex_test_util.h"
#include "tests/support/python.h"

namespace vendral::crypto {
namespace {

using testing::Hex;
using testsupport::RunPython;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// The bytes are read as one number: 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are "2" and "g".
// In {0, 0, 1} the two zero bytes become two "1" and the value 1 becomes "2", giving "112".
TEST(Base58, KnownVectorsRoundTrip) {
  struct Case {
    std::vector<uint8_t> raw;
    std::string text;
  } cases[] = {
      {Bytes({0}), "1"},
      {Bytes({0, 0, 1}), "112"},
      {Bytes({0x61}), "2g"},
      {Bytes({0x62, 0x62, 0x62}), "a3gV"},
      {Bytes({0x63, 0x63, 0x63}), "aPEr"},
      {Bytes({0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}), "11233QC4"},
      {std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}, "2NEpo7TZRRrLZSi2U"},
      {Bytes({0xff, 0xff, 0xff, 0xff}), "7YXq9G"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base58Encode(c.raw), c.text);
    auto d = Base58Decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.raw) << c.text;
  }
  // Outside the table because it does not round-trip: Base58Decode refuses an empty text.
  EXPECT_EQ(Base58Encode({}), "");
}

TEST(Base58, RejectsTextOutsideAlphabet) {
  for (std::string bad : {"", "0", "abcO", "I1", "l", "ab+c", "a/b", "\xc3\xa9", "a b"}) {
    EXPECT_FALSE(Base58Decode(bad)) << bad;
  }
  EXPECT_EQ(Base58Decode("a0").error().Message(), "invalid base58 digit ('0')");
  EXPECT_EQ(Base58Decode("").error().Message(), "zero length string");
}

TEST(NodeID, DecodeTable) {
  PublicKey key;
  // Runs from 3 to 31 * 7 + 3 = 220 without wrapping, so the first byte is not zero and the base58
  // text has no leading "1"; zero_led covers that case.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  PublicKey zero_led = key;
  zero_led[0] = zero_led[1] = 0;

  const std::string b58 = Base58Encode(key);
  const std::string b64 = Base64Encode(key);  // 44 characters, "=" padded
  ASSERT_EQ(b64.size(), 44u);

  // The base64 of 33 bytes also has 44 characters, so only the decoded size can tell it from a
  // good key; its "/" characters keep it from being read as base58. In "0O!" the "0" fails base58
  // and the "!" is the first character to fail base64, hence byte 2.
  struct Case {
    std::string name, input;
    std::optional<PublicKey> want;
    std::string err;
  } cases[] = {
      {"base58", b58, key, ""},
      {"leading zero bytes as ones", Base58Encode(zero_led), zero_led, ""},
      {"padded base64", b64, key, ""},
      {"empty text decodes as empty base64", "", std::nullopt, "invalid public key size: expected 32, got 0"},
      {"base58 of 31 bytes", Base58Encode(std::span(key).first(31)), std::nullopt,
       "invalid public key size: expected 32, got 31"},
      {"neither encoding", "0O!", std::nullopt,
       "failed to decode node ID (tried base58 and base64): illegal base64 data at input byte 2"},
      {"base64 of 33 bytes", Base64Encode(std::vector<uint8_t>(33, 0xff)), std::nullopt,
       "invalid public key size: expected 32, got 33"},
  };
  // Valid base64 of 36 bytes whose characters all belong to the base58 alphabet: it decodes
  // as base58 to another length, and base64 is not tried.
  std::string both;
  // As base64, 48 characters hold 48 * 6 / 8 = 36 bytes. As base58 they are a number just above
  // 58^47, which needs 276 bits and so 35 bytes.
  for (int i = 0; i < 12; ++i) both += "2222";
  ASSERT_EQ(Base64Decode(both)->size(), 36u);
  auto mixed = NodeIDToPublicKey(both);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "invalid public key size: expected 32, got 35");

  for (const auto& c : cases) {
    auto got = NodeIDToPublicKey(c.input);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(Keys, GeneratedPairIsConsistentAndStoredFormRoundTrips) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp);
  EXPECT_TRUE(std::equal(kp->public_key.begin(), kp->public_key.end(), kp->private_key.begin() + kSeedSize));
  const std::string id = NodeIDFromPublicKey(kp->public_key);
  // 32 bytes take at most 44 base58 digits, as 256 / log2(58) is about 43.7. The lower bound
  // leaves room for keys that start with small or zero bytes.
  EXPECT_GE(id.size(), 40u);
  EXPECT_LE(id.size(), 44u);
  EXPECT_EQ(*NodeIDToPublicKey(id), kp->public_key);

  auto back = PrivateKeyFromBase58(PrivateKeyToBase58(kp->private_key));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, kp->private_key);
  EXPECT_EQ(*PublicKeyFromPrivate(kp->private_key), kp->public_key);

  auto other = GenerateKeyPair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->public_key, kp->public_key);
}

TEST(Keys, StoredPrivateKeyMustBeWholeAndConsistent) {
  auto kp = *GenerateKeyPair();
  PrivateKey mixed = kp.private_key;
  mixed[40] ^= 1;  // public half no longer belongs to the seed
  auto r = PrivateKeyFromBase58(Base58Encode(mixed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid private key: public half does not match the seed");

  auto short_key = PrivateKeyFromBase58(Base58Encode(std::span(kp.private_key).first(32)));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Message(), "invalid private key size: expected 64, got 32");
  EXPECT_FALSE(PrivateKeyFromBase58("0abc"));
}

TEST(KeyAgreement, BothSidesDeriveTheSameKey) {
  auto a = *GenerateKeyPair();
  auto b = *GenerateKeyPair();
  auto c = *GenerateKeyPair();
  auto ab = DeriveSharedKey(a.private_key, b.public_key);
  auto ba = DeriveSharedKey(b.private_key, a.public_key);
  auto ac = DeriveSharedKey(a.private_key, c.public_key);
  ASSERT_TRUE(ab && ba && ac);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *ac);
}

// The scalar comes from the seed alone, so overwriting bytes 32 to 63 must not change it.
// PrivateKeyFromBase58 would refuse such a key; the conversion does not compare the halves.
TEST(KeyAgreement, ConversionIgnoresTheStoredPublicHalf) {
  auto a = *GenerateKeyPair();
  PrivateKey garbage = a.private_key;
  for (size_t i = kSeedSize; i < garbage.size(); ++i) garbage[i] = 0xA5;
  EXPECT_EQ(*Ed25519PrivateToX25519(a.private_key), *Ed25519PrivateToX25519(garbage));
}

TEST(KeyAgreement, ConversionMatchesLibsodium) {
  // libsodium's own converters accept every honestly generated key; ours must agree with them.
  for (int i = 0; i < 16; ++i) {
    auto kp = *GenerateKeyPair();
    X25519Key want_pk, want_sk;
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want_pk.data(), kp.public_key.data()), 0);
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(want_sk.data(), kp.private_key.data()), 0);
    EXPECT_EQ(*Ed25519PublicToX25519(kp.public_key), want_pk);
    // Compared byte for byte, so Ed25519PrivateToX25519 has to return the scalar already clamped,
    // as libsodium does, and not leave that to X25519.
    EXPECT_EQ(*Ed25519PrivateToX25519(kp.private_key), want_sk);
  }
}

// The prefix of each message tells which step of DeriveSharedKey failed. Every row but the first
// has a good private key and so tests the peer's side; the identity passes both conversions and is
// stopped only in the X25519 step.
TEST(KeyAgreement, ErrorTable) {
  auto a = *GenerateKeyPair();
  // y = 2 is not the y coordinate of any curve point.
  std::vector<uint8_t> not_on_curve(32, 0);
  not_on_curve[0] = 2;
  // y = p (non-canonical encoding of y = 0).
  std::vector<uint8_t> non_canonical(32, 0xff);
  // Little-endian 2^255 - 19: the lowest byte is 0xff - 18 = 0xed, and 0x7f in the highest leaves
  // the sign bit clear.
  non_canonical[0] = 0xed;
  non_canonical[31] = 0x7f;
  // y = 1: the identity, a point of small order; it converts to u = 0 and X25519 refuses it.
  std::vector<uint8_t> identity(32, 0);
  identity[0] = 1;
  // y = -1 (x = 0) with the sign bit set is not a valid encoding.
  std::vector<uint8_t> neg_zero(32, 0);
  neg_zero[0] = 1;
  // The top bit of byte 31 is the sign of x. The other bits give y = 1, where x can only be 0, and
  // zero has no negative form.
  neg_zero[31] = 0x80;

  struct Case {
    std::string name;
    std::vector<uint8_t> priv, pub;
    std::string err;
  } cases[] = {
      {"short private key", std::vector<uint8_t>(32, 1), std::vector<uint8_t>(a.public_key.begin(), a.public_key.end()),
       "failed to convert local private key: invalid Ed25519 private key length: expected 64 bytes"},
      {"short public key", std::vector<uint8_t>(a.private_key.begin(), a.private_key.end()), std::vector<uint8_t>(31, 1),
       "failed to convert peer public key: invalid Ed25519 public key length: expected 32 bytes"},
      {"not a curve point", std::vector<uint8_t>(a.private_key.begin(), a.private_key.end()), not_on_curve,
       "failed to convert peer public key: failed to decode Ed25519 public key: invalid point encoding"},
      {"non-canonical y", std::vector<uint8_t>(a.private_key.begin(), a.private_key.end()), non_canonical,
       "failed to convert peer public key: failed to decode Ed25519 public key: invalid point encoding"},
      {"negative zero x", std::vector<uint8_t>(a.private_key.begin(), a.private_key.end()), neg_zero,
       "failed to convert peer public key: failed to decode Ed25519 public key: invalid point encoding"},
      {"low-order point", std::vector<uint8_t>(a.private_key.begin(), a.private_key.end()), identity,
       "ECDH failed: bad input point: low order point"},
  };
  for (const auto& c : cases) {
    auto r = DeriveSharedKey(c.priv, c.pub);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
}

// The whole derivation recomputed by python3-cryptography and plain integer arithmetic: the
// scalar from SHA-512 of the seed, u = (1 + y) / (1 - y), X25519, then HKDF-SHA256.
TEST(KeyAgreement, MatchesIndependentComputation) {
  // The mask drops the sign of x because u depends on y alone, and the power p - 2 is the inverse
  // modulo p. salt=None stands for 32 zero bytes, which DeriveSharedKey must match. The info label
  // is passed in, so this test does not pin its text.
  static const char* kProgram = R"PY(
import sys, hashlib
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes
priv = bytes.fromhex(sys.argv[1]); pub = bytes.fromhex(sys.argv[2]); info = sys.argv[3].encode()
h = bytearray(hashlib.sha512(priv[:32]).digest()[:32])
h[0] &= 248; h[31] &= 127; h[31] |= 64
p = 2**255 - 19
y = int.from_bytes(pub, 'little') & ((1 << 255) - 1)
u = (1 + y) * pow(1 - y, p - 2, p) % p
ub = u.to_bytes(32, 'little')
shared = X25519PrivateKey.from_private_bytes(bytes(h)).exchange(X25519PublicKey.from_public_bytes(ub))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info).derive(shared)
print(bytes(h).hex(), ub.hex(), key.hex())
)PY";
  for (int i = 0; i < 3; ++i) {
    auto a = *GenerateKeyPair();
    auto b = *GenerateKeyPair();
    auto out = RunPython(kProgram, {Hex(a.private_key), Hex(b.public_key), std::string(kSessionKeyInfo)});
    ASSERT_TRUE(out) << "python3 with python3-cryptography is required";
    const std::string want = Hex(*Ed25519PrivateToX25519(a.private_key)) + " " +
                             Hex(*Ed25519PublicToX25519(b.public_key)) + " " +
                             Hex(*DeriveSharedKey(a.private_key, b.public_key));
    EXPECT_EQ(*out, want);
  }
}

// Point decoding and the map to u against plain integer arithmetic, on the encodings where
// modular code goes wrong: y around 0, 1 and p, non-canonical y, the sign bit on x = 0, and
// random encodings (about half of them are no curve point).
TEST(KeyAgreement, PublicConversionMatchesIntegerArithmetic) {
  // convert refuses y >= p, then a sign bit on x = 0, then an x^2 that is no square, found by
  // raising it to (p - 1) / 2. At y = 1 there is no inverse of 1 - y and u is set to 0, so
  // Ed25519PublicToX25519 must accept the identity and leave the refusal to the key agreement.
  static const char* kProgram = R"PY(
import os
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
def convert(enc):
    n = int.from_bytes(enc, 'little')
    sign, y = n >> 255, n & ((1 << 255) - 1)
    if y >= p: return 'bad'
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        if sign: return 'bad'
    elif pow(x2, (p - 1) // 2, p) != 1: return 'bad'
    u = 0 if y == 1 else (1 + y) * pow(1 - y, p - 2, p) % p
    return u.to_bytes(32, 'little').hex()
ys = [0, 1, 2, 3, 4, p - 1, p - 2, p - 3, p, p + 1, p + 18, 2**255 - 1, 2**254, 2**51 - 1, 2**51, 2**204, 2**255 - 2**51]
encs = [(y | s << 255).to_bytes(32, 'little') for y in ys for s in (0, 1)]
encs += [os.urandom(32) for _ in range(64)]
for e in encs: print(e.hex(), convert(e))
)PY";
  auto out = RunPython(kProgram, {});
  ASSERT_TRUE(out) << "python3 is required";
  std::istringstream lines(*out);
  std::string enc, want;
  int n = 0, good = 0;
  while (lines >> enc >> want) {
    std::vector<uint8_t> pub(32);
    for (size_t i = 0; i < 32; ++i) pub[i] = static_cast<uint8_t>(std::stoi(enc.substr(2 * i, 2), nullptr, 16));
    auto got = Ed25519PublicToX25519(pub);
    EXPECT_EQ(got ? Hex(*got) : "bad", want) << enc;
    ++n;
    if (want != "bad") ++good;
  }
  // 17 values of y with 2 signs each make 34, plus 64 random encodings. The count catches output
  // that was cut short, which the loop alone would accept.
  EXPECT_EQ(n, 98);
  EXPECT_GT(good, 10);  // both outcomes are exercised
}

// Errors point at different places: missing padding at the start of the unfinished group ("Zm9vY"
// gives 4), early padding at the misplaced "=" ("Z===" gives 1), text after the padding at its
// first byte ("Zg==Zg==" gives 4). An empty `want` is a success with no bytes; nullopt marks a row
// that must fail.
TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    std::string err;
  } cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9v\nYmFy", "foobar", ""},
      {"Zg", std::nullopt, "illegal base64 data at input byte 0"},
      {"Zm9vY", std::nullopt, "illegal base64 data at input byte 4"},
      {"Z===", std::nullopt, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", std::nullopt, "illegal base64 data at input byte 4"},
      {"Zm-v", std::nullopt, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.want) << c.in;
      // Decoding skips line breaks and the encoder writes none, so such input cannot come back
      // unchanged.
      if (c.in.find('\n') == std::string::npos) {
        EXPECT_EQ(Base64Encode(*r), c.in);
      }
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace vendral::crypto
