/*
 * Judges an executable in steps that grow in cost: stat, then the first four bytes, then the
 * manifest beside it, and the hash of the whole file only when a manifest gives something to
 * compare. The first step that fails ends the check with its own message. VerifySubprocessFile
 * calls FileSHA256 last, and each opens the path for itself.
 */
#include "internal/app/vendral/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"

namespace pellora::vendral {

namespace {

// Closes the descriptor on each way out of a scope, early error returns included; a negative value
// means open failed and there is nothing to close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

using base::PathError;

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::Fail("sha256: cannot start digest");
  unsigned char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof(buf));
    // A read broken off by a signal delivered nothing, so it is repeated and not taken for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(PathError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string hex;
  // Two digits for each byte, so 10 becomes "0a" and the 32 bytes of a SHA-256 become 64
  // characters.
  for (unsigned int i = 0; i < len; i++) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

base::Status VerifySubprocessFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(fmt::format("文件不存在: {}", path));
    return base::Fail(base::Wrap(PathError("stat", path, errno), "无法访问文件"));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("不是常规文件: {}", path));
  if (st.st_size == 0) return base::Fail(fmt::format("文件为空: {}", path));

  {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::Fail(base::Wrap(PathError("open", path, errno), "打开文件失败"));
    char magic[4];
    size_t got = 0;
    // A read may return fewer bytes than asked for. A file of one byte ends here with the EOF
    // error, before the ELF comparison could look at unset bytes.
    while (got < sizeof(magic)) {
      ssize_t n = ::read(f.fd, magic + got, sizeof(magic) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::Wrap(PathError("read", path, errno), "读取文件头失败"));
      if (n == 0) return base::Fail(base::Wrap(base::ErrUnexpectedEOF, "读取文件头失败"));
      got += static_cast<size_t>(n);
    }
    // The literal is in two pieces because a hex escape takes in every hex digit after it, and E
    // is one.
    if (std::string_view(magic, 4) != "\x7f" "ELF")
      return base::Fail(fmt::format("不是有效的 Linux 可执行文件（ELF 头缺失）: {}", path));
  }

  const std::string manifest = path + ".sha256";
  auto text = base::ReadFile(manifest);
  if (!text) {
    // No manifest means no hash check, and the file is accepted; a manifest that exists but cannot
    // be read is refused.
    if (text.error().Errno() == ENOENT) return base::Ok();
    return base::Fail(base::Wrap(text.error(), "读取哈希清单失败"));
  }
  std::string_view content = base::TrimSpace(*text);
  // Only the first word counts, so a line in sha256sum's form, "<hash>  <name>", works as well as
  // a bare hash.
  std::string_view expected = content.substr(0, content.find_first_of(" \t\r\n\v\f"));
  if (expected.empty())
    return base::Fail(base::Wrap(base::Error(fmt::format("清单为空: {}", manifest)), "读取哈希清单失败"));

  auto actual = FileSHA256(path);
  if (!actual) return base::Fail(base::Wrap(actual.error(), "计算文件哈希失败"));
  // FileSHA256 gives lower case, while a manifest may be in upper case.
  if (!base::EqualFold(expected, *actual))
    return base::Fail(fmt::format("文件完整性校验失败（哈希不匹配，可能损坏或被篡改）: 期望 {}..., 实际 {}...",
                                  expected.substr(0, 12), actual->substr(0, 12)));
  return base::Ok();
}

}  // namespace pellora::vendral
