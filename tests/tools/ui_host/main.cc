// The test host as a program: the web UI and `window.pellora` over HTTP (host.h), calls going to
// the client's methods on its real services, against the cloud double in this process and the
// real local disk server, all in a folder of its own:
//
//   ui_host [--port 0] [--token HEX] [--dir DIR] [--seed seed.json] [--nft PROGRAM]
//
// Once serving it prints one line each: "page=<the page's address with the token>",
// "host=http://127.0.0.1:PORT", "token=T", "admin=127.0.0.1:PORT" (the double's admin port,
// docs/cloud-double.md), "disk=PORT", "dir=DIR", then "ready", and runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/net.h"
#include "tests/tools/ui_host/environment.h"
#include "tests/tools/ui_host/host.h"

namespace {

int stopPipe[2];

int Usage() {
  std::cerr << "usage: ui_host [--port PORT] [--token HEX] [--dir DIR] [--seed FILE] [--nft PROGRAM]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pellora::uihost::Options host;
  pellora::uihost::EnvironmentOptions env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") host.port = std::atoi(next().c_str());
    else if (a == "--token") host.token = next();
    else if (a == "--dir") env.dir = next();
    else if (a == "--seed") env.seedFile = next();
    else if (a == "--nft") env.nft = next();
    else return Usage();
  }

  // The disk admits the page's own origin only, so the page's port is fixed before the disk starts.
  if (host.port == 0) {
    auto probe = base::ListenTCP("127.0.0.1:0");
    if (!probe) return 1;
    const std::string addr = (*probe)->Addr();
    (void)(*probe)->Close();
    host.port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  }
  env.pageOrigin = "http://127.0.0.1:" + std::to_string(host.port);

  // Threads of the libraries may already run, so any of them can take the signal: the handler
  // only writes to a pipe the main thread waits on.
  if (pipe2(stopPipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = [](int) { [[maybe_unused]] auto n = write(stopPipe[1], "x", 1); };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // The host exists first, so the state's events have somewhere to go from the start; it serves
  // only once the services behind it are up.
  std::unique_ptr<pellora::uihost::Environment> world;
  pellora::uihost::UiHost ui([&world](const std::string& m, const nlohmann::json& a) { return world->Call(m, a); }, host);
  auto started = pellora::uihost::Environment::Start(env, [&ui](const std::string& name, const nlohmann::json& payload) {
    ui.SendMsg(name, payload);
  });
  if (!started) {
    std::cerr << "ui_host: " << started.error().Message() << "\n";
    return 1;
  }
  world = std::move(*started);
  if (auto st = ui.Start(); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::printf("page=%s\nhost=http://127.0.0.1:%d\ntoken=%s\nadmin=127.0.0.1:%d\ndisk=%d\ndir=%s\nready\n",
              ui.PageURL("/").c_str(), ui.Port(), ui.Token().c_str(), world->AdminPort(), world->DiskPort(),
              world->Dir().c_str());
  std::fflush(stdout);
  char c;
  while (read(stopPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  ui.Stop();
  world.reset();
  return 0;
}
