// A task limit on the calling process, as systemd's TasksMax puts one on a service: a pids cgroup
// of its own (cgroup v2 where the pids controller is there, else v1) whose pids.max is the tasks
// the process has plus some room. Thread starts past it fail with EAGAIN, as in the field.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vendral::testsupport {

class TaskLimit {
 public:
  // Not active (see Why) where cgroups cannot be written, e.g. in an unprivileged container.
  explicit TaskLimit(int room) {
    std::string mount, cur;
    if (!Locate(mount, cur)) return;
    parent_ = mount + cur;
    // A test that ended the process under its limit (the fault such a test looks for) left its
    // group behind; an empty group can be removed.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent_, ec))
      if (e.is_directory() && e.path().filename().string().starts_with("task-limit-")) ::rmdir(e.path().c_str());
    dir_ = parent_ + (parent_.ends_with('/') ? "" : "/") + "task-limit-" + std::to_string(::getpid());
    if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
      why_ = "cannot make " + dir_;
      dir_.clear();
      return;
    }
    if (v2_) (void)Write(parent_ + "/cgroup.subtree_control", "+pids");
    if (!Write(dir_ + "/cgroup.procs", std::to_string(::getpid()))) {
      why_ = "cannot move into " + dir_;
      ::rmdir(dir_.c_str());
      dir_.clear();
      return;
    }
    moved_ = true;
    std::ifstream cur_f(dir_ + "/pids.current");
    int now = 0;
    cur_f >> now;
    max_ = now + room;
    if (now <= 0 || !Write(dir_ + "/pids.max", std::to_string(max_))) {
      why_ = "cannot set pids.max in " + dir_;
      return;
    }
    active_ = true;
  }
  ~TaskLimit() {
    if (moved_) (void)Write(parent_ + "/cgroup.procs", std::to_string(::getpid()));
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  bool Active() const { return active_; }
  int Max() const { return max_; }
  const std::string& Why() const { return why_; }

 private:
  bool Locate(std::string& mount, std::string& cur) {
    std::ifstream ctl("/sys/fs/cgroup/cgroup.controllers");
    std::string controllers;
    std::getline(ctl, controllers);
    const bool v2 = (" " + controllers + " ").find(" pids ") != std::string::npos;
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream parts(line);
      std::string id, kinds, path;
      std::getline(parts, id, ':');
      std::getline(parts, kinds, ':');
      std::getline(parts, path);
      if (v2 && id == "0" && kinds.empty()) {
        mount = "/sys/fs/cgroup", cur = path, v2_ = true;
        return true;
      }
      if (!v2 && (","+ kinds + ",").find(",pids,") != std::string::npos) {
        mount = "/sys/fs/cgroup/pids", cur = path;
        return true;
      }
    }
    why_ = "no pids cgroup controller";
    return false;
  }
  static bool Write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
  }

  std::string parent_, dir_, why_;
  bool v2_ = false, moved_ = false, active_ = false;
  int max_ = 0;
};

}  // namespace vendral::testsupport
