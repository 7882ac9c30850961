// A host process for the library's tests and benchmark: loads libuntitled.so by the absolute
// path it is given, as the desktop client does, and runs commands read line by line:
//
//   start    listen_drag_start with the first start callback     (prints "ok start")
//   start2   listen_drag_start with a second start callback
//   drop     listen_drag_drop
//   stop     stop_listening
//   stopper  listen_drag_start with a start callback that calls stop_listening itself
//   monitors prints "monitors N": how many library monitor threads run
//
// The callbacks print "start-cb", "start2-cb" and "drop-cb 0x<window>". Every line is one
// write(2), so a callback's line never tears a command's.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using ListenStart = int (*)(uintptr_t (*)());
using ListenDrop = int (*)(uintptr_t (*)(uintptr_t));
using Stop = int (*)();

void Say(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(1, l.data(), l.size());
}

uintptr_t OnStart() {
  Say("start-cb");
  return 0;
}
uintptr_t OnStart2() {
  Say("start2-cb");
  return 0;
}
int (*g_stop)() = nullptr;
uintptr_t OnStartStop() {
  g_stop();
  Say("start-cb");
  return 0;
}
uintptr_t OnDrop(uintptr_t window) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "drop-cb 0x%lx", static_cast<unsigned long>(window));
  Say(buf);
  return 0;
}

int MonitorThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "drag_monitor") ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: %s /absolute/path/libuntitled.so\n", argv[0]);
    return 2;
  }
  void* lib = ::dlopen(argv[1], RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
    return 1;
  }
  auto start = reinterpret_cast<ListenStart>(::dlsym(lib, "listen_drag_start"));
  auto drop = reinterpret_cast<ListenDrop>(::dlsym(lib, "listen_drag_drop"));
  auto stop = reinterpret_cast<Stop>(::dlsym(lib, "stop_listening"));
  if (!start || !drop || !stop) {
    std::fprintf(stderr, "dlsym: %s\n", ::dlerror());
    return 1;
  }
  g_stop = stop;
  Say("loaded");
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    int rc = 0;
    if (cmd == "start") {
      rc = start(OnStart);
    } else if (cmd == "start2") {
      rc = start(OnStart2);
    } else if (cmd == "stopper") {
      rc = start(OnStartStop);
    } else if (cmd == "drop") {
      rc = drop(OnDrop);
    } else if (cmd == "stop") {
      rc = stop();
    } else if (cmd == "monitors") {
      Say("monitors " + std::to_string(MonitorThreads()));
      continue;
    } else {
      Say("unknown " + cmd);
      continue;
    }
    Say("ok " + cmd + " " + std::to_string(rc));
  }
  return 0;
}
