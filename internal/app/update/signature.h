// The installer's detached signature: Ed25519ph (the pre-hashed, multi-part form), so an
// installer of any size is checked as it streams in, or read back in pieces, without holding it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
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

// A Verifier fed on a thread of its own, so hashing a large download overlaps receiving it
// instead of adding to its time. Update copies the chunk; Verify waits for the hash to catch up.
class BackgroundVerifier {
 public:
  BackgroundVerifier();
  ~BackgroundVerifier();
  BackgroundVerifier(const BackgroundVerifier&) = delete;
  BackgroundVerifier& operator=(const BackgroundVerifier&) = delete;

  void Update(std::string_view chunk);
  base::Status Verify(std::string_view sig, const PublicKey& key);

 private:
  void Finish();

  Verifier verifier_;
  base::Chan<std::string> chunks_{16};
  std::thread hasher_;
};

// Verifies the whole file at `path` against `sig`.
base::Status VerifyFile(const std::string& path, std::string_view sig, const PublicKey& key);

}  // namespace pellora::update
