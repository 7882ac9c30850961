// Start at logon: an XDG autostart entry "tamselNet.desktop" that starts the client, as it was
// started, with the flag --autostart 10 s after any user logs on. The entry's presence is the
// switch; an existing entry is kept as it is.
//
// The operations return what the settings page's replies carry: the value on success (Code 1,
// "获取成功") and the exact failure text otherwise (Code 2, an empty object as data).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace pellora::autostart {

inline constexpr const char* kEntryName = "tamselNet.desktop";

struct Options {
  // The autostart folder. The system-wide one, because the entry serves any user's logon.
  std::string folder = "/etc/xdg/autostart";
  // The executable's path as it was started; the default asks the system.
  std::function<base::Result<std::string>()> executablePath;
};

// The Exec value for `path`: the path as one quoted argument, escaped for the quoting, field-code
// and string rules of the Desktop Entry format, then " --autostart".
std::string ExecValue(const std::string& path);
// The whole entry for `path`.
std::string EntryText(const std::string& path);

class AutoStart {
 public:
  explicit AutoStart(Options opts = {});

  std::string EntryPath() const;
  // Whether the entry exists.
  bool GetAutoState() const;
  // Writes the entry unless it exists; whether it exists afterwards, or
  // "开启开机自启失败：" and the cause.
  base::Result<bool> OpenAutoStart() const;
  // Removes the entry when it exists; whether it exists afterwards, or "关闭开机自启失败：" and
  // the cause.
  base::Result<bool> CloseAutoStart() const;

  // The steps behind them, with their own texts ("获取程序路径失败: …", "创建任务失败: …",
  // "删除任务失败: …").
  base::Status SetAutoStart() const;
  base::Status ClearAutoStart() const;

 private:
  Options opts_;
};

}  // namespace pellora::autostart
