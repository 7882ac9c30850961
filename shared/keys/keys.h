// Node identity: Ed25519 key pairs, the base58 node ID, and the session key two nodes agree on
// from each other's node IDs alone (Ed25519 keys converted to X25519, then HKDF-SHA256).
//
// Every function is stateless and safe from any thread. libsodium is initialised on first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vendral::crypto {

inline constexpr size_t kPublicKeySize = 32;   // Ed25519 public key (RFC 8032)
inline constexpr size_t kSeedSize = 32;        // Ed25519 seed
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kX25519Size = 32;      // X25519 scalar or u coordinate (RFC 7748)
inline constexpr size_t kSessionKeySize = 32;

using PublicKey = std::array<uint8_t, kPublicKeySize>;
using PrivateKey = std::array<uint8_t, kPrivateKeySize>;
using X25519Key = std::array<uint8_t, kX25519Size>;
using SessionKey = std::array<uint8_t, kSessionKeySize>;

struct KeyPair {
  PrivateKey private_key{};
  PublicKey public_key{};
};

// The HKDF info label of the session-key derivation. Every node that must talk to another uses
// the same 19 bytes; changing it splits the mesh.
inline constexpr std::string_view kSessionKeyInfo = "vendral-session-key";
static_assert(kSessionKeyInfo.size() == 19);

// Initialises libsodium once; later calls are free. Fails only when the library cannot start.
base::Status InitSodium();

// A fresh key pair from the system's cryptographic random source.
base::Result<KeyPair> GenerateKeyPair();

// Base58 with the Bitcoin alphabet: the bytes as one big-endian number, each leading zero
// byte as one leading "1".
std::string Base58Encode(std::span<const uint8_t> data);
// Fails on an empty text and on any character outside the alphabet.
base::Result<std::vector<uint8_t>> Base58Decode(std::string_view text);

// The node ID of a public key: its base58 text.
std::string NodeIDFromPublicKey(std::span<const uint8_t, kPublicKeySize> pub);

// The public key behind a node ID: base58 first; standard padded base64 only when the text is
// not base58. The result must be 32 bytes.
base::Result<PublicKey> NodeIDToPublicKey(std::string_view node_id);

// The stored form of a private key: base58 of its 64 bytes.
std::string PrivateKeyToBase58(const PrivateKey& key);
// Reads a stored private key. The public half must be the one derived from the seed: a key
// whose halves disagree would announce a node ID that no peer can verify, so it is refused.
base::Result<PrivateKey> PrivateKeyFromBase58(std::string_view text);
// Checks that the public half of a 64-byte private key belongs to its seed.
base::Status CheckPrivateKey(std::span<const uint8_t> priv);

// The public key derived from the seed of a 64-byte private key (the stored half is ignored).
base::Result<PublicKey> PublicKeyFromPrivate(std::span<const uint8_t> priv);

// Ed25519 private key (64 bytes; only the seed is used) to the X25519 scalar of the same secret.
base::Result<X25519Key> Ed25519PrivateToX25519(std::span<const uint8_t> priv);
// Ed25519 public key to the Montgomery u coordinate of the same point.
base::Result<X25519Key> Ed25519PublicToX25519(std::span<const uint8_t> pub);
// The 32-byte session key shared with the owner of `peer_pub`; both ends compute the same key.
base::Result<SessionKey> DeriveSharedKey(std::span<const uint8_t> own_priv, std::span<const uint8_t> peer_pub);

// Standard padded base64 (RFC 4648, "+" and "/"). Errors read
// "illegal base64 data at input byte N".
std::string Base64Encode(std::span<const uint8_t> data);
base::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace vendral::crypto
