// The installer's detached signature: Ed25519ph (the pre-hashed, multi-part form), so an
// installer of any size is checked as it streams in, or read back in pieces, without holding it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::update {

using PublicKey = std::array<uint8_t, crypto_sign_PUBLICKEYBYTES>;

// A key written as 64 hex digits.
base::Result<PublicKey> ParsePublicKey(std::string_view hex);

class Verifier {
 public:
  Verifier();
  void Update(std::string_view chunk);
  // Whether `sig` (the 64 raw bytes of the ".sig" file) signs everything given to Update.
  base::Status Verify(std::string_view sig, const PublicKey& key);

 private:
  crypto_sign_state state_;
};

// Verifies the whole file at `path` against `sig`.
base::Status VerifyFile(const std::string& path, std::string_view sig, const PublicKey& key);

}  // namespace pellora::update
