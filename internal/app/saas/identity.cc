/*
 * Derives a node id from hardware values, checks private keys and deletes one file manager action.
 * A hardware value that cannot be read becomes an empty string instead of an error, and the id is
 * built from what remains. The id therefore stays the same only while the same values stay
 * readable.
 */
#include "internal/app/saas/identity.h"

#include <cpuid.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "internal/app/saas/session.h"
#include "shared/keys/keys.h"
#include "pkg/log.h"

namespace pellora::saas {

namespace {

std::string ReadTrimmed(const std::filesystem::path& p) {
  auto text = base::ReadFile(p.string());
  if (!text) {
    // Most DMI files are readable by root only; an ordinary user gets the second road or nothing.
    pkg::AppLog().Warnf("读取硬件标识失败: {}", p.string());
    return "";
  }
  return std::string(base::TrimSpace(*text));
}

std::string Md5Hex(const std::string& s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string ContextMenuDir() {
  // The configured folder wins, then XDG_DATA_HOME, then HOME. A variable that is set but empty
  // counts as unset.
  std::string d = CurrentSettings().contextMenuDir;
  if (!d.empty()) return d;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/file-manager/actions";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/file-manager/actions";
  return "";
}

}  // namespace

bool IsStandardPrivateKey(const std::string& key) {
  auto b = vendral::crypto::Base58Decode(key);
  return b && b->size() == 64;
}

std::string CpuSignature() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return "";
  // Zero padding keeps each half at eight digits: EDX 0x178BFBFF with EAX 0x906EA gives
  // "178BFBFF000906EA".
  return fmt::format("{:08X}{:08X}", edx, eax);
}

std::string HardwareNodeId(const std::string& root) {
  const std::filesystem::path r(root.empty() ? "/" : root);
  std::array<std::string, 4> v = {
      ReadTrimmed(r / "sys/class/dmi/id/product_uuid"),
      ReadTrimmed(r / "sys/class/dmi/id/product_serial"),
      ReadTrimmed(r / "sys/class/dmi/id/board_serial"),
      CpuSignature(),
  };
  // Only the first value has a substitute; the other three stay empty when unreadable.
  if (v[0].empty()) {
    v[0] = ReadTrimmed(r / "etc/machine-id");
    if (!v[0].empty()) pkg::AppLog().Warnf("设备标识第 {} 项读取失败，已改用 /etc/machine-id 获取", 1);
  }
  // Joined without separators in a fixed order. Changing the order or adding a separator would
  // change the id of existing machines.
  std::string joined = v[0] + v[1] + v[2] + v[3];
  if (joined.empty()) {
    pkg::AppLog().Warnf("无法获取任何硬件标识，nodeId 为空，SAAS 客户端将无法初始化");
    return "";
  }
  return Md5Hex(joined);
}

std::string DeleteContext() {
  const std::string dir = ContextMenuDir();
  if (dir.empty()) return "";
  const auto file = std::filesystem::path(dir) / "TamselNat.desktop";
  std::error_code ec;
  // The error code overload does not throw, and it answers false both for a missing file and for a
  // failed removal, so both give an empty path.
  return std::filesystem::remove(file, ec) ? file.string() : "";
}

}  // namespace pellora::saas
