// Secrets at rest: a column value sealed with a key only root can read (libsodium secretbox,
// XSalsa20-Poly1305). Column form "sb1:" + base64(nonce || ciphertext); ':' never occurs in
// base58, so a sealed value and a key written in the clear are told apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellora::models {

inline constexpr const char* kDefaultSealKeyPath = "/var/lib/pellora/seal.key";
inline constexpr std::string_view kSealedPrefix = "sb1:";

// The key file's path (a setting; kDefaultSealKeyPath until set).
void SetSealKeyPath(std::string path);
std::string SealKeyPath();

// Seals `clear`; the failure when the key cannot be read or made.
base::Result<std::string> Seal(std::string_view clear);
// The clear text of a sealed value; the failure when it does not open (another key, damage).
base::Result<std::string> Unseal(std::string_view sealed);
bool IsSealed(std::string_view value);

}  // namespace pellora::models
