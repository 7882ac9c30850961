// libFuzzer entry for the two local sockets' messages: the first input byte picks the hand-over
// socket (the rest is sent by the real sender, `SendTo`, and the running client's side turns it
// into the file to upload) or the automation socket (the rest is one request, written and
// answered over the connection). Both servers are the real `IpcServer`s on a private folder.
//
// Checked: the hand-over delivers the message as sent (up to its read limit) and names only a
// file that exists, with its blanks trimmed; an automation request is taken only as an object
// with a text script and a text window, every other one is answered with the refusal, and the
// whole answer arrives.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "cmd/automation.h"
#include "base/mutex.h"
#include "cmd/ipc.h"
#include "pkg/log.h"

using namespace pellora;

namespace {

constexpr size_t kHandOverLimit = 1024;

std::string Answer(const std::string& request) {
  auto r = cmd::ParseAutomationRequest(request);
  if (!r) return nlohmann::json{{"ok", false}, {"error", r.error().Message()}}.dump();
  return nlohmann::json{{"ok", true}, {"value", {r->window, r->script}}}.dump();
}

struct Sockets {
  std::string dir;
  base::Mutex mu;
  base::CondVar cv;
  std::optional<std::string> got, path;
  std::unique_ptr<cmd::IpcServer> handOver, automation;

  Sockets() {
    char tmpl[] = "/tmp/ipc_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    handOver = std::make_unique<cmd::IpcServer>(dir + "/tamsel.sock", [this](const std::string& msg) {
      auto received = cmd::ReceivedPath(msg);
      std::string p = received ? *received : "";
      base::MutexLock lk(mu);
      got = msg;
      path = p;
      cv.notify_all();
    });
    automation = std::make_unique<cmd::IpcServer>(dir + "/automation.sock", cmd::IpcServer::Replier(Answer), 1 << 20);
    if (!handOver->Start() || !automation->Start()) std::abort();
  }
  ~Sockets() {
    handOver->Stop();
    automation->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void HandOver(const std::string& msg) {
    {
      base::MutexLock lk(mu);
      got.reset();
      path.reset();
    }
    if (!cmd::SendTo(dir + "/tamsel.sock", msg)) std::abort();
    // An empty message reaches no handler.
    if (msg.empty()) return;
    base::MutexLock lk(mu);
    if (!cv.WaitFor(mu, std::chrono::seconds(30), [&] { return got.has_value(); })) std::abort();
    if (*got != msg.substr(0, kHandOverLimit)) std::abort();
    const std::string& p = *path;
    if (p.empty()) return;
    struct stat st;
    if (p != cmd::TrimPath(*got) || std::strlen(p.c_str()) != p.size() || ::stat(p.c_str(), &st) != 0) {
      std::fprintf(stderr, "the hand-over named a file that is not the one it checked\n");
      std::abort();
    }
  }

  void Automate(const std::string& request) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = dir + "/automation.sock";
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // libFuzzer's time-out alarm interrupts calls now and then.
    for (size_t off = 0; off < request.size();) {
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (reply != (request.empty() ? std::string() : Answer(request))) std::abort();
    auto r = cmd::ParseAutomationRequest(request);
    if (!r) return;
    auto j = nlohmann::json::parse(request);
    if (!j.is_object() || !j["script"].is_string() || j["script"].get<std::string>() != r->script) std::abort();
    if (j.contains("window") && !(j["window"].is_string() && j["window"].get<std::string>() == r->window)) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    pkg::AppLog().SetLevel(pkg::Level::Off);
    return true;
  }();
  (void)quiet;
  static Sockets sockets;
  if (size == 0) return 0;
  std::string msg(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    sockets.HandOver(msg);
  } else {
    sockets.Automate(msg);
  }
  return 0;
}
