// The program itself: command line, exit codes, the loopback-only listener, the control API
// as a client reaches it, and the exit after a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string out_text, err_text;

  explicit Proc(std::vector<std::string> args) {
    args.insert(args.begin(), VENDRAL_SUBPROCESS_BIN);
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  // Reads both pipes until `pred` holds or the bound passes.
  bool ReadUntil(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      bool open = false;
      for (int i = 0; i < 2; i++) {
        if (!p[i].revents) {
          open = true;
          continue;
        }
        ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
        if (n > 0) {
          (i == 0 ? out_text : err_text).append(buf, static_cast<size_t>(n));
          open = true;
        }
      }
      if (!open) return pred();
    }
    return true;
  }
  // The exit code once the program ended by itself (-1 on a signal or time-out).
  int Exit(std::chrono::seconds bound = std::chrono::seconds(30)) {
    ReadUntil([] { return false; }, bound);  // until both pipes close
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// A port held by a listener of this test.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), l);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(Program, CommandLineAndStartFailures) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err_begins;
  } cases[] = {
      {{"--port", "0"}, 1, "invalid port: 0 (must be 1-65535)\n"},
      {{"-port=70000"}, 1, "invalid port: 70000 (must be 1-65535)\n"},
      {{"--port=-5"}, 1, "invalid port: -5 (must be 1-65535)\n"},
      {{"--port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error\nUsage of "},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\nUsage of "},
      {{"-port"}, 2, "flag needs an argument: -port\nUsage of "},
      {{"-h"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    Proc p(c.args);
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(p.Exit(), c.code) << c.args[0];
    EXPECT_TRUE(p.err_text.starts_with(c.err_begins)) << c.args[0] << ": " << p.err_text;
  }
  Proc h({"-h"});
  h.Exit();
  EXPECT_NE(h.err_text.find("  -port int\n    \tHTTP server port (default 8080)\n"), std::string::npos) << h.err_text;

  HeldPort held;
  Proc taken({"--port", std::to_string(held.port)});
  EXPECT_EQ(taken.Exit(), 1);
  EXPECT_EQ(taken.err_text, "failed to start server: listen tcp 127.0.0.1:" + std::to_string(held.port) +
                                ": bind: address already in use\n");
}

TEST(Program, ServesOnTheLoopbackAndExitsAfterASignal) {
  int port = 0;
  {
    HeldPort probe;  // a port that was free a moment ago
    port = probe.port;
  }
  Proc p({"--port", std::to_string(port)});
  ASSERT_GT(p.pid, 0);
  std::string banner = "Starting p2p-vendral web server on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(p.ReadUntil([&] { return p.out_text.find(banner) != std::string::npos; })) << p.out_text << p.err_text;

  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/api/v1/health");
  for (int i = 0; i < 300 && !r; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = c.Get("/api/v1/health");
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"code":0,"data":{"status":"ok"}})");

  // Listening on 127.0.0.1 only: the kernel's table shows the loopback address, not any.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, local = fmt::format("0100007F:{:04X}", port), wild = fmt::format("00000000:{:04X}", port);
  bool loopback = false, wildcard = false;
  while (std::getline(tcp, line)) {
    if (line.find(" 0A ") == std::string::npos) continue;  // listening sockets
    loopback |= line.find(local) != std::string::npos;
    wildcard |= line.find(wild) != std::string::npos;
  }
  EXPECT_TRUE(loopback);
  EXPECT_FALSE(wildcard);

  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/daemon/0/state", 400, R"({"code":1,"error":"invalid handle"})"},
      {"GET", "/api/v1/daemon/5/state", 404, R"({"code":1,"error":"daemon handle 5 not found"})"},
      {"DELETE", "/api/v1/daemon/5", 500, R"({"code":1,"error":"daemon handle 5 not found"})"},
      {"POST", "/api/v1/daemon", 400, R"({"code":1,"error":"config_path cannot be empty"})"},
      {"GET", "/api/v1/unknown", 404, "404 page not found"},
  };
  for (const auto& k : cases) {
    auto res = k.method == "GET" ? c.Get(k.path) : k.method == "DELETE" ? c.Delete(k.path) : c.Post(k.path, "{}", "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
  }
  ASSERT_TRUE(p.ReadUntil([&] { return p.out_text.find("\"/api/v1/unknown\"") != std::string::npos; }))
      << "one access line per request: " << p.out_text;

  // A second program on the same port fails to bind instead of sharing it, and the first one
  // keeps answering every request.
  Proc second({"--port", std::to_string(port)});
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_EQ(second.err_text, "failed to start server: listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: address already in use\n");
  for (int i = 0; i < 20; i++) {
    auto h = c.Get("/api/v1/daemon/5/state");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 404);
  }

  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Exit(), 0);
}

}  // namespace
