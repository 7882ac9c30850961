#include "internal/app/vendral/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace pellora::vendral {

namespace {

// A plain appending file, standing in until the client's daily rotating writer is merged.
class AppendFile : public LogFile {
 public:
  explicit AppendFile(int fd) : fd_(fd) {}
  ~AppendFile() override { (void)Close(); }
  base::Status Write(std::string_view bytes) override {
    if (fd_ < 0) return base::Fail("write on closed log file");
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::FromErrno(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  base::Status Close() override {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return base::Ok();
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> OpenDailyLog(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fmt::format("创建日志目录失败 {}: {}", dir, ec.message()));
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fmt::format("打开日志文件失败 {}: {}", path, base::ErrnoText(errno)));
  return std::unique_ptr<LogFile>(new AppendFile(fd));
}

}  // namespace pellora::vendral
