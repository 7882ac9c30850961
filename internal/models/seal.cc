/*
 * Seals and opens column values with one secret key kept in a file and cached in memory. Seal and
 * Unseal both get the key through CurrentKey, which on first use reads the file or, when there is
 * none, makes it from fresh random bytes. The path and the cached key share one mutex, and setting
 * the path drops the key. Set the path before the first Seal, since values sealed under one key do
 * not open under another.
 */
#include "internal/models/seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "shared/keys/keys.h"
#include "pkg/log.h"
#include "pkg/rotating_writer.h"
#include "pkg/os.h"

namespace pellora::models {

namespace {

using Key = std::array<uint8_t, crypto_secretbox_KEYBYTES>;

struct KeyState {
  base::Mutex mu;
  std::string path = kDefaultSealKeyPath;
  std::optional<Key> key;  // loaded once per path
};

KeyState& State() {
  static KeyState s;
  return s;
}

base::Error FileError(std::string_view op, const std::string& path, int err) {
  return base::Error::FromErrno(err, fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

base::Result<Key> ReadKey(const std::string& path, int fd) {
  // fstat and fchmod work on the open descriptor, so the mode checked belongs to the very file the
  // key is read from.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(FileError("stat", path, errno));
  if ((st.st_mode & 077) != 0) {
    pkg::AppLog().Warnf("seal key file {} had mode {:04o}; tightened to 0600", path, st.st_mode & 07777);
    if (::fchmod(fd, 0600) != 0) return base::Fail(FileError("chmod", path, errno));
  }
  Key k{};
  ssize_t n = ::pread(fd, k.data(), k.size(), 0);
  if (n != static_cast<ssize_t>(k.size())) return base::Fail(fmt::format("seal key {}: not {} bytes", path, k.size()));
  return k;
}

base::Result<Key> LoadOrCreateKey(const std::string& path) {
  if (sodium_init() < 0) return base::Fail("sodium_init failed");
  // The second round is for EEXIST: another process made the file between the two opens, so it is
  // now opened and read.
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      auto k = ReadKey(path, fd);
      ::close(fd);
      return k;
    }
    // Only a missing file leads to a new key. Replacing one that merely failed to open would leave
    // the values sealed with it unreadable.
    if (errno != ENOENT) return base::Fail(FileError("open", path, errno));
    if (auto st = pkg::MakeDirs(pkg::DirName(path)); !st) return base::Fail(st.error());
    // O_EXCL: of two processes making the key at once, one wins and the other reads its key.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(FileError("create", path, errno));
    }
    Key k{};
    crypto_secretbox_keygen(k.data());
    auto w = pkg::WriteFull(fd, std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), path);
    int rc = ::fsync(fd);
    ::close(fd);
    // A partly written key is removed, or later starts would find it and fail on its length.
    if (!w) {
      ::unlink(path.c_str());
      return base::Fail(w.error());
    }
    if (rc != 0) return base::Fail(FileError("sync", path, errno));
    return k;
  }
  return base::Fail(fmt::format("seal key {}: cannot be read or made", path));
}

base::Result<Key> CurrentKey() {
  KeyState& s = State();
  // Held across the file work, so threads asking at once load the key once. A failure is not
  // cached; the next call tries again.
  base::MutexLock lock(s.mu);
  if (!s.key) {
    auto k = LoadOrCreateKey(s.path);
    if (!k) return base::Fail(k.error());
    s.key = *k;
  }
  return *s.key;
}

}  // namespace

void SetSealKeyPath(std::string path) {
  KeyState& s = State();
  base::MutexLock lock(s.mu);
  s.path = std::move(path);
  s.key.reset();
}

std::string SealKeyPath() {
  KeyState& s = State();
  base::MutexLock lock(s.mu);
  return s.path;
}

bool IsSealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

base::Result<std::string> Seal(std::string_view clear) {
  auto key = CurrentKey();
  if (!key) return base::Fail(key.error());
  // The layout is nonce (24 bytes), tag (16), ciphertext. Five clear bytes give 45 bytes, 60
  // base64 characters and 64 with the prefix.
  std::vector<uint8_t> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
  // Drawn anew for each call: secretbox loses its secrecy when a nonce is reused with the same
  // key.
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const uint8_t*>(clear.data()),
                        clear.size(), box.data(), key->data());
  return std::string(kSealedPrefix) + vendral::crypto::Base64Encode(box);
}

base::Result<std::string> Unseal(std::string_view sealed) {
  if (!IsSealed(sealed)) return base::Fail("not a sealed value");
  auto box = vendral::crypto::Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!box) return base::Fail(box.error());
  // 40 bytes is the sealed form of an empty text; checking for it here keeps the subtraction below
  // from wrapping.
  if (box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return base::Fail("sealed value too short");
  auto key = CurrentKey();
  if (!key) return base::Fail(key.error());
  std::string clear(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(clear.data()), box->data() + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, box->data(), key->data()) != 0) {
    return base::Fail("sealed value does not open with this key");
  }
  return clear;
}

}  // namespace pellora::models
