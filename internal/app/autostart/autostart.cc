#include "internal/app/autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "pkg/log.h"
#include "pkg/os.h"

namespace pellora::autostart {

namespace {

// Writes `data` to `path` so that a reader (or a crash) sees no entry or the whole entry: a
// temporary file beside it, flushed, made 0644, then renamed over the name.
base::Status WriteAtomically(const std::string& folder, const std::string& path, const std::string& data) {
  std::string tmp = folder + "/." + kEntryName + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(err));
  };
  if (int err = base::WriteAll(fd, data)) return fail(err);
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::FromErrno(err));
  }
  return base::Ok();
}

}  // namespace

std::string ExecValue(const std::string& path) {
  // Inside double quotes, ", `, $ and \ take a backslash; a literal % is written %% so it is
  // never read as a field code.
  std::string arg = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  arg += "\" --autostart";
  // The value is also a string of the key file, whose own escapes are read first: each
  // backslash is doubled, and control characters get their escapes.
  std::string out;
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EntryText(const std::string& path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=tamselNet\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-Delay=10\n",
      ExecValue(path));
}

AutoStart::AutoStart(Options opts) : opts_(std::move(opts)) {
  if (!opts_.executablePath) opts_.executablePath = pkg::ExecutablePathAsStarted;
}

std::string AutoStart::EntryPath() const { return opts_.folder + "/" + kEntryName; }

bool AutoStart::GetAutoState() const {
  struct stat st{};
  return ::stat(EntryPath().c_str(), &st) == 0;
}

base::Status AutoStart::SetAutoStart() const {
  if (GetAutoState()) {
    pkg::AppLog().Infof("自启动已启用");
    return base::Ok();
  }
  auto exe = opts_.executablePath();
  if (!exe) {
    pkg::AppLog().Errorf("获取程序路径失败: {}", exe.error());
    return base::Fail(base::Error::WithCause(fmt::format("获取程序路径失败: {}", exe.error()), exe.error()));
  }
  pkg::AppLog().Infof("程序路径: {}", *exe);
  // One write: an autostart entry has no run level to fall back from.
  if (auto st = WriteAtomically(opts_.folder, EntryPath(), EntryText(*exe)); !st) {
    base::Error err = base::Error::WithCause(fmt::format("创建任务失败: {}, 输出: {}", st.error(), EntryPath()), st.error());
    pkg::AppLog().Errorf("设置自启动失败: {}", err);
    return base::Fail(err);
  }
  pkg::AppLog().Infof("任务创建成功: {}", EntryPath());
  pkg::AppLog().Infof("自启动设置成功");
  return base::Ok();
}

base::Status AutoStart::ClearAutoStart() const {
  if (!GetAutoState()) {
    pkg::AppLog().Infof("自启动未启用");
    return base::Ok();
  }
  if (::unlink(EntryPath().c_str()) != 0) {
    base::Error cause = base::FromErrno(errno);
    base::Error err = base::Error::WithCause(fmt::format("删除任务失败: {}, 输出: {}", cause, EntryPath()), cause);
    pkg::AppLog().Errorf("删除自启动失败: {}", err);
    return base::Fail(err);
  }
  pkg::AppLog().Infof("任务删除成功: {}", EntryPath());
  pkg::AppLog().Infof("自启动已关闭");
  return base::Ok();
}

base::Result<bool> AutoStart::OpenAutoStart() const {
  if (auto st = SetAutoStart(); !st) return base::Fail(fmt::format("开启开机自启失败：{}", st.error()));
  return GetAutoState();
}

base::Result<bool> AutoStart::CloseAutoStart() const {
  if (auto st = ClearAutoStart(); !st) return base::Fail(fmt::format("关闭开机自启失败：{}", st.error()));
  return GetAutoState();
}

}  // namespace pellora::autostart
