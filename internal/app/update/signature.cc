/*
 * Checks installer bytes against a detached signature with libsodium's multi-part calls. A
 * Verifier serves one message: Update for each chunk in order, then Verify once, which finishes
 * the hash state. BackgroundVerifier hands copies of the chunks through a channel to a thread that
 * owns the hashing until it is joined, while VerifyFile reads a file back on the calling thread.
 */
#include "internal/app/update/signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pellora::update {

base::Result<PublicKey> ParsePublicKey(std::string_view hex) {
  if (sodium_init() < 0) return base::Fail("libsodium cannot start");
  PublicKey key{};
  size_t len = 0;
  // Both sides are measured: 64 characters must go in and 32 bytes must come out.
  if (hex.size() != key.size() * 2 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != key.size())
    return base::Fail("no valid update public key configured");
  return key;
}

Verifier::Verifier() { crypto_sign_init(&state_); }

void Verifier::Update(std::string_view chunk) {
  crypto_sign_update(&state_, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

base::Status Verifier::Verify(std::string_view sig, const PublicKey& key) {
  if (sig.size() != crypto_sign_BYTES) return base::Fail("installer signature has a wrong length");
  std::array<unsigned char, crypto_sign_BYTES> s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  if (crypto_sign_final_verify(&state_, s.data(), key.data()) != 0) return base::Fail("installer signature is invalid");
  return base::Ok();
}

BackgroundVerifier::BackgroundVerifier() {
  // Started in the body, once verifier_ and chunks_ exist, because the thread uses both at once.
  // It ends when Recv yields nothing.
  hasher_ = std::thread([this] {
    while (auto chunk = chunks_.Recv()) verifier_.Update(*chunk);
  });
}

BackgroundVerifier::~BackgroundVerifier() { Finish(); }

void BackgroundVerifier::Finish() {
  chunks_.Close();
  // After the join no other thread touches verifier_, so the caller may finish the hash. A second
  // call, from the destructor after Verify, finds nothing to join.
  if (hasher_.joinable()) hasher_.join();
}

void BackgroundVerifier::Update(std::string_view chunk) { chunks_.Send(std::string(chunk)); }

base::Status BackgroundVerifier::Verify(std::string_view sig, const PublicKey& key) {
  Finish();
  return verifier_.Verify(sig, key);
}

base::Status VerifyFile(const std::string& path, std::string_view sig, const PublicKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path + ": " + base::ErrnoText(errno)));
  Verifier v;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err, "read " + path + ": " + base::ErrnoText(err)));
    }
    if (n == 0) break;
    v.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return v.Verify(sig, key);
}

}  // namespace pellora::update
