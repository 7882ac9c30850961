#include "untitled/drag_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/mutex.h"

namespace untitled {
namespace {

// The folder of the host program, or empty when /proc/self/exe cannot be read or names no
// folder.
std::string HostFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return "";
  return exe.parent_path().string();
}

void WriteFully(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // write errors are ignored, like a full disk
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

DragLog::DragLog(std::string folder, std::size_t cap) : folder_(std::move(folder)), cap_(cap) {}

DragLog::~DragLog() {
  if (fd_ >= 0) ::close(fd_);
}

DragLog& DragLog::Process() {
  // Never destroyed: the monitor thread may still log while the process exits.
  static DragLog* log = new DragLog();
  return *log;
}

bool DragLog::OpenLocked() {
  std::string folder = folder_.empty() ? HostFolder() : folder_;
  if (folder.empty()) return false;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(folder) / "logs";
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  path_ = (dir / "drag_hook.log").string();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

void DragLog::RotateLocked() {
  ::close(fd_);
  fd_ = -1;
  // A failed rename leaves the full file in place; appending then goes on rather than
  // losing what comes next.
  std::rename(path_.c_str(), (path_ + ".1").c_str());
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  size_ = 0;
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::size_t>(st.st_size);
  }
}

void DragLog::Write(std::string_view message) {
  using namespace std::chrono;
  long long secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::string line = "[" + std::to_string(secs) + "] ";
  line.append(message);
  line.push_back('\n');

  base::MutexLock lock(mu_);
  if (fd_ < 0 && !OpenLocked()) return;
  if (size_ > 0 && size_ + line.size() > cap_) {
    RotateLocked();
    if (fd_ < 0) return;
  }
  WriteFully(fd_, line.data(), line.size());
  size_ += line.size();
}

void WriteLog(std::string_view message) { DragLog::Process().Write(message); }

std::string Hex(unsigned long long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

}  // namespace untitled
