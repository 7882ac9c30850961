// netdisk_serve --data DIR --port N [--share=off] [--gc-interval D] [--page-origin ORIGIN]...
// Runs the network disk on its own, for tests, benchmarks and the transfer client's tests.
// Prints "ready" on stdout once it serves.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/server.h"

int main(int argc, char** argv) {
  // Buffers of 128 KiB and more (chunk bodies, reply and digest buffers) are mapped for their
  // request and unmapped when it ends. Left to itself, glibc raises this threshold after the
  // first such buffer is freed, and from then on keeps them in the malloc arena of the request
  // thread that used them: with 64 request threads each arena came to hold 1-1.5 MiB, and the
  // peak grew with the number of threads a run had touched (98 MiB over a 4 GiB bench).
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  CLI::App app{"network disk server"};
  std::string data;
  int port = 18090;
  std::string share = "on";
  int gc_seconds = 1800;
  std::vector<std::string> origins;
  app.add_option("--data", data, "data folder")->required();
  app.add_option("--port", port, "TCP port (0: any free port)");
  app.add_option("--share", share, "on or off: whether remote callers are served")->check(CLI::IsMember({"on", "off"}));
  app.add_option("--gc-interval", gc_seconds, "seconds between recycle-bin clean-up passes")->check(CLI::PositiveNumber);
  app.add_option("--page-origin", origins,
                 "origin of a page served the disk cross-origin besides the client's own (repeatable)");
  CLI11_PARSE(app, argc, argv);

  netdisk::perm::SetShared(share == "on");
  netdisk::SetDataDir(data);
  netdisk::ServerOptions opts;
  opts.port = port;
  opts.mount.gc_interval = std::chrono::seconds(gc_seconds);
  opts.mount.page_origins.insert(opts.mount.page_origins.end(), origins.begin(), origins.end());
  // Serving that ends on its own leaves nothing to run for: the program says why and exits with
  // a failure, rather than living on with its port refusing every caller.
  std::atomic<bool> failed = false;
  opts.on_end = [&failed](netdisk::WebServer&, const base::Status& ended) {
    if (ended) return;
    netdisk::api::Log(fmt::format("netdisk: 本地网盘服务异常退出: {}", ended.error().Message()));
    failed = true;
    ::kill(::getpid(), SIGTERM);
  };

  // Blocked before the server's threads start, so that they inherit it and sigwait alone takes
  // the signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  netdisk::WebServer server(opts);

  if (auto st = server.Start(); !st) {
    netdisk::api::Log(fmt::format("netdisk: 本地网盘初始化失败: {}", st.error().Message()));
    return 1;
  }
  netdisk::api::Log(fmt::format("netdisk: 本地网盘服务已启动,端口: {},数据目录: {}", server.Port(), netdisk::DataDir()));
  std::cout << "port " << server.Port() << "\nready" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return failed ? 1 : 0;
}
