/*
 * Issues and checks HMAC tokens that show a node holds the key stored under its ID. GenerateToken
 * and Authenticate both fetch that key from the store and run the same ComputeMAC, so a token
 * passes only where both sides hold equal keys under the same ID text. The manager holds no keys
 * itself; adding, removing and looking up peers all go through the store it was given. Key text is
 * decoded first and then takes the same path as raw bytes, so the checks for an empty ID or key
 * apply to it too.
 */
#include "p2p-vendral/auth/auth.h"

#include <sodium.h>

#include "base/escape.h"
#include "shared/keys/keys.h"

namespace vendral::auth {
namespace {

base::Status EmptyPeer() { return base::Fail("peer ID cannot be empty"); }

int64_t UnixSeconds(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
}

// The order of the three updates is part of the token format, so changing it on one side makes
// every check fail. The ID goes in without a length, but the 40 bytes after it are of fixed size,
// so no two different inputs run together into the same bytes.
void ComputeMAC(std::span<const uint8_t> key, const std::string& node_id, const uint8_t* time_bytes,
                const uint8_t* nonce, uint8_t* out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(node_id.data()), node_id.size());
  crypto_auth_hmacsha256_update(&st, time_bytes, kTokenTimeSize);
  crypto_auth_hmacsha256_update(&st, nonce, kTokenNonceSize);
  crypto_auth_hmacsha256_final(&st, out);
  // The hash state is derived from the key, so it is wiped before the stack frame is given up.
  sodium_memzero(&st, sizeof st);
}

}  // namespace

// ---- MemoryPSKStore ----

std::shared_ptr<MemoryPSKStore> MemoryPSKStore::NewMemoryPSKStore() { return std::make_shared<MemoryPSKStore>(); }

// An ID that is not stored also gives Ok, as the map's outcome is not looked at.
base::Status MemoryPSKStore::Delete(const std::string& node_id) {
  if (node_id.empty()) return EmptyPeer();
  psks_.Delete(node_id);
  return base::Ok();
}

base::Result<std::vector<uint8_t>> MemoryPSKStore::Get(const std::string& node_id) {
  if (node_id.empty()) return base::Fail("peer ID cannot be empty");
  auto v = psks_.Load(node_id);
  if (!v) return base::Fail(fmt::format("PSK not found for peer {}", node_id));
  // The second dereference copies the bytes out of the shared vector, so a caller may wipe its
  // result without harming the stored key.
  return **v;
}

std::vector<std::string> MemoryPSKStore::List() {
  std::vector<std::string> out;
  psks_.Range([&](const std::string& k, const auto&) {
    out.push_back(k);
    return true;
  });
  return out;
}

base::Status MemoryPSKStore::Set(const std::string& node_id, std::span<const uint8_t> key) {
  if (node_id.empty()) return EmptyPeer();
  if (key.empty()) return base::Fail("PSK cannot be empty");
  // Each call stores a fresh constant vector rather than editing the old one, so a reader still
  // holding the old pointer keeps a whole key.
  psks_.Store(node_id, std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end()));
  return base::Ok();
}

base::Status MemoryPSKStore::SetFromBase64(const std::string& node_id, std::string_view key_text) {
  auto key = crypto::Base64Decode(key_text);
  if (!key)
    return base::Fail(base::Error::WithCause(fmt::format("failed to decode base64 PSK: {}", key.error().What()),
                                             key.error()));
  return Set(node_id, *key);
}

// ---- Manager ----

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<types::PSKStore> store, base::Clock& clock) {
  return std::make_shared<Manager>(std::move(store), clock);
}

Manager::Manager(std::shared_ptr<types::PSKStore> store, base::Clock& clock)
    : psk_store_(std::move(store)), clock_(clock) {
  (void)crypto::InitSodium();
}

base::Status Manager::AddPeer(const std::string& node_id, std::span<const uint8_t> key) {
  if (node_id.empty()) return EmptyPeer();
  if (key.empty()) return base::Fail("PSK cannot be empty");
  return psk_store_->Set(node_id, key);
}

base::Result<std::vector<uint8_t>> Manager::GenerateToken(const std::string& node_id) {
  if (node_id.empty()) return base::Fail("peer ID cannot be empty");
  auto key = psk_store_->Get(node_id);
  if (!key)
    return base::Fail(base::Error::WithCause(fmt::format("failed to get PSK: {}", key.error().What()), key.error()));
  std::vector<uint8_t> token(kTokenSize);
  uint8_t* const time_bytes = token.data();
  uint8_t* const nonce = token.data() + kTokenTimeSize;
  // randombytes reads the kernel's random source and cannot fail once libsodium is up.
  randombytes_buf(nonce, kTokenNonceSize);
  const auto now = static_cast<uint64_t>(UnixSeconds(clock_));
  // Most significant byte first: the shift runs from 56 down to 0, so 1700000000 becomes 00 00 00
  // 00 65 53 f1 00.
  for (size_t i = 0; i < kTokenTimeSize; ++i) time_bytes[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
  // Must follow the filling of time and nonce, since it reads both from the token and writes its
  // result behind them.
  ComputeMAC(*key, node_id, time_bytes, nonce, token.data() + kTokenTimeSize + kTokenNonceSize);
  sodium_memzero(key->data(), key->size());
  return token;
}

// Gives true or an error, never false, so callers must look at the error to learn why a token was
// refused.
base::Result<bool> Manager::Authenticate(const std::string& node_id, std::span<const uint8_t> token) {
  if (node_id.empty()) return base::Fail("peer ID cannot be empty");
  if (token.size() < kTokenTimeSize) return base::Fail("token too short");
  auto key = psk_store_->Get(node_id);
  if (!key)
    return base::Fail(base::Error::WithCause(fmt::format("failed to get PSK: {}", key.error().What()), key.error()));
  // Comes after the key lookup, so a token of 8 to 71 bytes from an unknown peer reports the
  // missing key instead.
  if (token.size() < kTokenSize) return base::Fail("invalid token length");

  uint64_t issued = 0;
  for (size_t i = 0; i < kTokenTimeSize; ++i) issued = issued << 8 | token[i];
  // Compared in a wider type: a forged time near 2^64 must not wrap into the window.
  const __int128 diff = static_cast<__int128>(UnixSeconds(clock_)) - static_cast<__int128>(issued);
  // Both ends are included: with the clock at 1000, issue times 700 to 1300 pass, while 699 and
  // 1301 are refused.
  if (diff > kTokenWindowSeconds || diff < -kTokenWindowSeconds)
    return base::Fail("token expired or invalid timestamp");

  uint8_t want[kTokenMACSize];
  ComputeMAC(*key, node_id, token.data(), token.data() + kTokenTimeSize, want);
  sodium_memzero(key->data(), key->size());
  // sodium_memcmp always compares all 32 bytes.
  const bool ok = sodium_memcmp(want, token.data() + kTokenTimeSize + kTokenNonceSize, kTokenMACSize) == 0;
  if (!ok) return base::Fail("HMAC verification failed");
  return true;
}

base::Result<std::vector<uint8_t>> Manager::GetPSK(const std::string& node_id) {
  if (node_id.empty()) return base::Fail("peer ID cannot be empty");
  return psk_store_->Get(node_id);
}

// Any store error counts as not valid, so false does not tell a missing key from a failed lookup.
bool Manager::IsValidPeer(const std::string& node_id) {
  if (node_id.empty()) return false;
  return psk_store_->Get(node_id).has_value();
}

base::Status Manager::RemovePeer(const std::string& node_id) {
  if (node_id.empty()) return EmptyPeer();
  return psk_store_->Delete(node_id);
}

// Text that fits both encodings is taken as hexadecimal: "deadbeef" gives the 4 bytes de ad be ef,
// not the 6 that base64 would yield.
base::Status Manager::AddPeerFromBase64(const std::string& node_id, std::string_view key_text) {
  if (node_id.empty()) return EmptyPeer();
  // Hexadecimal first (either case, even length), then standard base64.
  if (auto hex = base::HexDecode(key_text))
    return AddPeer(node_id, std::span(reinterpret_cast<const uint8_t*>(hex->data()), hex->size()));
  auto key = crypto::Base64Decode(key_text);
  if (!key)
    return base::Fail(base::Error::WithCause(fmt::format("failed to decode PSK: {}", key.error().What()),
                                             key.error()));
  return AddPeer(node_id, *key);
}

}  // namespace vendral::auth
