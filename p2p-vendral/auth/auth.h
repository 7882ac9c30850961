// Pre-shared-key authentication of link set-ups.
//
// The dialling side of a link sends its node ID with a 72-byte token; the accepting side checks
// it before anything else happens on the link. A token proves that its sender knows the key
// stored for the node ID it claims and that it was made within the last five minutes:
//
//   offset 0  (8)  issue time, whole Unix seconds, unsigned big-endian
//   offset 8  (32) random nonce
//   offset 40 (32) HMAC-SHA256 under the stored key over node ID text, time bytes, nonce
//
// Accepted tokens are not remembered: a token passes again while its time is in the window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "p2p-vendral/pkg/xmap/xmap.h"
#include "p2p-vendral/types/types.h"

namespace vendral::auth {

inline constexpr size_t kTokenSize = 72;
inline constexpr size_t kTokenTimeSize = 8;
inline constexpr size_t kTokenNonceSize = 32;
inline constexpr size_t kTokenMACSize = 32;
// How far a token's issue time may lie from the checker's clock, either way, in seconds.
inline constexpr int64_t kTokenWindowSeconds = 300;

// Keys by node ID in a read-mostly concurrent map. The store keeps its own copy of every key and
// hands out copies.
class MemoryPSKStore final : public types::PSKStore {
 public:
  static std::shared_ptr<MemoryPSKStore> NewMemoryPSKStore();

  base::Status Delete(const std::string& node_id) override;
  base::Result<std::vector<uint8_t>> Get(const std::string& node_id) override;
  std::vector<std::string> List() override;
  base::Status Set(const std::string& node_id, std::span<const uint8_t> key) override;
  // Standard padded base64.
  base::Status SetFromBase64(const std::string& node_id, std::string_view key_text);

 private:
  xmap::Map<std::shared_ptr<const std::vector<uint8_t>>> psks_;
};

class Manager final : public types::AuthManager {
 public:
  // `clock` supplies the wall time of issued and checked tokens; it must outlive the manager.
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<types::PSKStore> store,
                                             base::Clock& clock = base::Clock::Real());

  base::Status AddPeer(const std::string& node_id, std::span<const uint8_t> key) override;
  base::Result<bool> Authenticate(const std::string& node_id, std::span<const uint8_t> token) override;
  base::Result<std::vector<uint8_t>> GenerateToken(const std::string& node_id) override;
  base::Result<std::vector<uint8_t>> GetPSK(const std::string& node_id) override;
  bool IsValidPeer(const std::string& node_id) override;
  base::Status RemovePeer(const std::string& node_id) override;
  // Hexadecimal first, then standard padded base64.
  base::Status AddPeerFromBase64(const std::string& node_id, std::string_view key_text);

  Manager(std::shared_ptr<types::PSKStore> store, base::Clock& clock);

 private:
  const std::shared_ptr<types::PSKStore> psk_store_;
  base::Clock& clock_;
};

}  // namespace vendral::auth
