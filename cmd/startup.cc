/*
 * Prepares what the child processes need: the rights check, the TUN device check and the choice
 * between two copies of an executable. ChooseChild ties the copying together: it verifies the
 * primary, mirrors it through syncCopyToData only once it has passed, and turns to the mirror
 * otherwise. Executables and manifests both reach their place through ReplaceFile, so each appears
 * whole or not at all. Errors travel up as status values, and ChooseChild logs them and still
 * returns a path.
 */
#include "cmd/startup.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "internal/app/vendral/verify.h"
#include "internal/global/folders.h"
#include "pkg/log.h"

namespace pellora::cmd {

namespace {

namespace fs = std::filesystem;

using base::PathError;

bool SameText(std::string_view a, std::string_view b) {
  a = base::TrimSpace(a);
  b = base::TrimSpace(b);
  // Lengths are compared after trimming, which also keeps b[i] in range below: " AB " equals "ab".
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Writes a fresh file beside `target` through `fill` and renames it over the target: a
// process running the old file keeps its copy, and nobody reads a half-written one.
base::Status ReplaceFile(const std::string& target, mode_t mode, const std::function<base::Status(int fd)>& fill) {
  // The file lies in the target's own folder, since rename cannot cross file systems; the process
  // id keeps two running programs apart.
  std::string tmp = fmt::format("{}.tmp-{}", target, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(PathError("open", tmp, errno));
  base::Status st = fill(fd);
  // open applies the umask: 0755 under umask 077 would give 0700. A temporary file left from
  // before would also keep its old mode.
  if (st && ::fchmod(fd, mode) != 0) st = base::Fail(PathError("chmod", tmp, errno));
  // The data must be on disk before the name points to it, or a crash could leave an empty target.
  if (st && ::fsync(fd) != 0) st = base::Fail(PathError("sync", tmp, errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = base::Fail(PathError("rename", target, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

base::Status WriteBytes(int fd, std::string_view data, const std::string& path) {
  if (int err = base::WriteAll(fd, data); err != 0) return base::Fail(PathError("write", path, err));
  return {};
}

// Streams `source` into `fd` (the executables are large; never held whole in memory).
base::Status CopyInto(int fd, const std::string& source, const std::string& target, bool* readFailed) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // The flag tells the caller that the source was at fault, since the error comes back through
  // ReplaceFile just like a failed write.
  if (in < 0) return *readFailed = true, base::Fail(PathError("open", source, errno));
  char buf[256 << 10];
  base::Status st;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *readFailed = true;
      st = base::Fail(PathError("read", source, errno));
      break;
    }
    if (n == 0) break;
    if (st = WriteBytes(fd, std::string_view(buf, static_cast<size_t>(n)), target); !st) break;
  }
  ::close(in);
  return st;
}

bool HasEffectiveNetAdmin() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // Skips the 7 characters of the label; strtoull passes over the tab and reads hex.
    // CAP_NET_ADMIN is bit 12, so 0000000000001000 gives 1 after the shift.
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> CAP_NET_ADMIN) & 1ULL;
  }
  // A status file that cannot be read, or one without the line, counts as not having the right.
  return false;
}

}  // namespace

bool isAdmin() { return ::geteuid() == 0 || HasEffectiveNetAdmin(); }

void adminPrompt(bool hasDisplay) {
  if (!hasDisplay) {
    std::fprintf(stderr, "%s: %s\n", kAdminPromptCaption, kAdminPromptText);
    return;
  }
  // GTK must be initialised by now. The text goes in as an argument of "%s", not as the format
  // itself.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", kAdminPromptText);
  gtk_window_set_title(GTK_WINDOW(dialog), kAdminPromptCaption);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

base::Status ensureVendralDLL(const std::string& device) {
  struct stat st {};
  // stat follows symbolic links, so a link to a character device passes; the device is not opened
  // here.
  if (::stat(device.c_str(), &st) != 0) return base::Fail(fmt::format("未找到 {}（{}）", device, base::ErrnoText(errno)));
  if (!S_ISCHR(st.st_mode)) return base::Fail(fmt::format("{} 不是字符设备", device));
  return {};
}

base::Status syncCopyToData(const std::string& source, const std::string& target) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return base::Fail(fmt::format("源文件不存在: {}", source));
  auto srcSum = vendral::FileSHA256(source);
  if (!srcSum) return base::Fail(base::Wrap(srcSum.error(), "计算源文件哈希失败"));
  auto dstSum = vendral::FileSHA256(target);
  // A target that cannot be hashed, such as one not there yet, counts as different and is written
  // anew.
  if (!dstSum || !SameText(*srcSum, *dstSum)) {
    std::string dir = fs::path(target).parent_path().string();
    if (!dir.empty()) {
      fs::create_directories(dir, ec);
      if (ec) return base::Fail(base::Error(fmt::format("创建目录失败: mkdir {}: {}", dir, ec.message())));
      ::chmod(dir.c_str(), 0755);
    }
    bool readFailed = false;
    auto st = ReplaceFile(target, 0755, [&](int fd) { return CopyInto(fd, source, target, &readFailed); });
    if (!st && readFailed) return base::Fail(base::Wrap(st.error(), fmt::format("读取 {} 失败", source)));
    if (!st) return base::Fail(base::Wrap(st.error(), fmt::format("写入 {} 失败（文件可能被运行中的进程占用）", target)));
    pkg::AppLog().Infof("已同步镜像: {} -> {}", source, target);
  }
  // The manifest follows its executable; a failure here leaves the mirror verifiable by its
  // old manifest at worst, so it is not reported.
  if (auto manifest = base::ReadFile(source + ".sha256")) {
    auto old = base::ReadFile(target + ".sha256");
    // A missing copy is written; one that differs only in case or outer spaces stays.
    if (!old || !SameText(*manifest, *old)) 
      (void)ReplaceFile(target + ".sha256", 0644, [&](int fd) { return WriteBytes(fd, *manifest, target + ".sha256"); });
  }
  return {};
}

ChildPaths CoreDaemonPaths(const std::string& baseDir) {
  return {global::JoinPath(baseDir, {"core", "vendral_subprocess"}),
          global::JoinPath(baseDir, {"data", "bin", "core", "vendral_subprocess"})};
}

ChildPaths TunnelHelperPaths(const std::string& baseDir) {
  return {global::JoinPath(baseDir, {"tunnel", "osselhost"}),
          global::JoinPath(baseDir, {"data", "bin", "tunnel", "osselhost"})};
}

std::string ChooseChild(const ChildPaths& paths, std::string_view word, std::string_view feature) {
  auto primary = vendral::VerifySubprocessFile(paths.primary);
  if (primary) {
    // The primary is good, so a failed copy costs only the fallback and does not stop the start.
    if (auto st = syncCopyToData(paths.primary, paths.mirror); !st)
      pkg::AppLog().Warnf("同步 {} 数据目录镜像失败: {}", word, st.error().Message());
    return paths.primary;
  }
  // Nothing is mirrored on this path: a damaged primary must not overwrite a good mirror.
  auto mirror = vendral::VerifySubprocessFile(paths.mirror);
  if (mirror) {
    pkg::AppLog().Warnf("主程序同目录 {} 可执行文件不可用({})，回退使用数据目录副本: {}", word,
                        primary.error().Message(), paths.mirror);
    return paths.mirror;
  }
  pkg::AppLog().Errorf("未找到可用的 {} 可执行文件: 主程序目录({}) / 数据目录({})，{}暂不可用并将持续重试", word,
                       primary.error().Message(), mirror.error().Message(), feature);
  return paths.primary;
}

}  // namespace pellora::cmd
