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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

  // `env`: "NAME=value" lines added to this process's environment.
  explicit Proc(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), VENDRAL_SUBPROCESS_BIN);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int o[2], e[2];
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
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

constexpr const char* kToken = "program-test-token-0123456789abcdef";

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
      {{"--port", "1", "-state-dir"}, 2, "flag needs an argument: -state-dir\nUsage of "},
      {{"-h"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    Proc p(c.args, {std::string("VENDRAL_API_TOKEN=") + kToken});
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(p.Exit(), c.code) << c.args[0];
    EXPECT_TRUE(p.err_text.starts_with(c.err_begins)) << c.args[0] << ": " << p.err_text;
  }
  Proc h({"-h"});
  h.Exit();
  EXPECT_NE(h.err_text.find("  -port int\n    \tHTTP server port (default 8080)\n"), std::string::npos) << h.err_text;

  // A token too short to be one is refused before the port is taken.
  Proc weak({"--port", "1"}, {"VENDRAL_API_TOKEN=short"});
  EXPECT_EQ(weak.Exit(), 1);
  EXPECT_EQ(weak.err_text, "VENDRAL_API_TOKEN must be at least 32 characters\n");

  HeldPort held;
  Proc taken({"--port", std::to_string(held.port)}, {std::string("VENDRAL_API_TOKEN=") + kToken});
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
  Proc p({"--port", std::to_string(port)}, {std::string("VENDRAL_API_TOKEN=") + kToken});
  ASSERT_GT(p.pid, 0);
  std::string banner = "Starting p2p-vendral web server on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(p.ReadUntil([&] { return p.out_text.find(banner) != std::string::npos; })) << p.out_text << p.err_text;

  httplib::Client c("127.0.0.1", port);
  c.set_bearer_token_auth(kToken);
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
  Proc second({"--port", std::to_string(port)}, {std::string("VENDRAL_API_TOKEN=") + kToken});
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_EQ(second.err_text, "failed to start server: listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: address already in use\n");
  for (int i = 0; i < 20; i++) {
    auto h = c.Get("/api/v1/daemon/5/state");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 404);
  }

  // The client's pooled connection, idle and kept alive, does not hold the exit (it held it
  // for the kept-alive wait, ~5 s).
  const auto term = std::chrono::steady_clock::now();
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - term, std::chrono::seconds(1));
}

// The daemon starts with the soft descriptor limit a desktop session hands down and raises it to
// the hard limit: its caps on what strangers may hold add up to more than 1,024.
TEST(Program, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 512) GTEST_SKIP() << "hard limit " << was.rlim_max;
  int port = 0;
  {
    HeldPort probe;
    port = probe.port;
  }
  rlimit low = was;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Proc p({"--port", std::to_string(port)}, {std::string("VENDRAL_API_TOKEN=") + kToken});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_GT(p.pid, 0);
  std::string banner = "Starting p2p-vendral web server on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(p.ReadUntil([&] { return p.out_text.find(banner) != std::string::npos; })) << p.out_text << p.err_text;
  std::ifstream limits("/proc/" + std::to_string(p.pid) + "/limits");
  std::string line;
  std::string soft, hard;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_EQ(soft, std::to_string(was.rlim_max));
  EXPECT_EQ(hard, std::to_string(was.rlim_max));
}

// Started without a token, the program makes one and keeps it where only its own user can read
// it. Another local user reads neither the file nor the program's environment, and is refused;
// the one who reads the file is let in. The folders come from the command line.
TEST(Program, OnlyTheTokensHolderIsServed) {
  char tmpl[] = "/tmp/vendral-program-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int port = 0;
  {
    HeldPort probe;
    port = probe.port;
  }
  Proc p({"--port", std::to_string(port), "--state-dir", dir + "/state", "-config-dir=" + dir + "/config",
          "--log-dir", dir + "/logs"});
  ASSERT_GT(p.pid, 0);
  const std::string file = dir + "/state/api-token";
  ASSERT_TRUE(p.ReadUntil([&] { return p.out_text.find("API token in " + file + "\n") != std::string::npos; }))
      << p.out_text << p.err_text;
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(p.out_text.find(token), std::string::npos) << "the token is never printed";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  httplib::Client owner("127.0.0.1", port);
  owner.set_bearer_token_auth(token);
  auto r = owner.Post("/api/v1/daemon", R"({"config_path": "/etc/passwd"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"code":1,"error":"config_path \"/etc/passwd\" is outside the folder \")" + dir + R"(/config\""})");

  if (::geteuid() == 0) {
    // Another user: nobody.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      if (std::ifstream(file).is_open()) ::_exit(11);
      if (std::ifstream(fmt::format("/proc/{}/environ", p.pid)).is_open()) ::_exit(12);
      httplib::Client stranger("127.0.0.1", port);
      auto res = stranger.Post("/api/v1/daemon", R"({"config": {}})", "application/json");
      if (!res) ::_exit(13);
      if (res->status != 401 || res->body != R"({"code":1,"error":"unauthorized"})") ::_exit(14);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
  }
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.Exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the token file outlived its program";
  std::filesystem::remove_all(dir);
}

}  // namespace
