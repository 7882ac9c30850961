/*
 * Serves CPU profiles, the command line and symbol lookup over HTTP while the config enables it.
 * Start builds an Instance, puts an owner check in front of the routes and serves from a
 * background task, so bind errors show up in the log and not in the returned status. server_,
 * guarded by mu_, names the running instance; Stop and Reload take it out, cancel its context,
 * stop its loop and wait for the task. The token and the profiling flag are shared by the whole
 * process.
 */
#include "p2p-vendral/core/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/fd.h"
#include "base/http_server.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/text.h"

namespace vendral::core {

// Owned jointly by server_ and the serving task, so it lives until the task ends even after Take
// has emptied server_. loop refers to http, which must therefore be declared before it.
struct PprofServer::Instance {
  base::HttpServer http;
  base::ServeLoop loop{http};
  base::Context ctx;
  base::CancelFunc cancel;
};

namespace {

// Reload compares these effective addresses, so a change from an empty address to the default
// written out does not restart the server.
std::string EffectiveAddress(const config::PprofConfig& c) { return c.Address.empty() ? kDefaultPprofAddress : c.Address; }

base::Mutex g_token_mu;
std::string g_token;

// Read anew for each request, so a token set while the server is running applies from the next
// request on.
std::string Token() {
  base::MutexLock lk(g_token_mu);
  return g_token;
}

// One CPU profile at a time per process, as the profiler itself allows.
std::atomic<bool> g_profiling{false};

void Index(const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>Types of profiles available:"
      "<ul><li><a href=\"cmdline\">cmdline</a>: the command line of this program</li>"
      "<li><a href=\"profile\">profile</a>: CPU profile; add ?seconds=N (default 30)</li>"
      "<li><a href=\"symbol\">symbol</a>: looks up program counters posted as 0x-hex numbers joined by +</li>"
      "<li>trace: not available on this platform</li></ul></body></html>\n",
      "text/html; charset=utf-8");
}

void Cmdline(const httplib::Request&, httplib::Response& res) {
  // The kernel separates the arguments with NUL bytes. Those at the end are cut, while those
  // between arguments stay in the reply.
  std::string args = base::ReadFile("/proc/self/cmdline").value_or("");
  while (!args.empty() && args.back() == '\0') args.pop_back();
  res.set_content(args, "text/plain; charset=utf-8");
}

void Profile(const base::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // The whole text must be a positive number, otherwise 30 is used: "5x", "0", an empty value and
  // a number too large for 64 bits all give 30. "200000" is valid and is cut to 86400.
  int64_t secs = 0;
  std::string s = req.get_param_value("seconds");
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || secs <= 0) secs = 30;
  // Any caller on the loopback names the wait: beyond a day it means nothing, and near INT64_MAX
  // seconds the conversion to the clock's nanoseconds overflowed.
  secs = std::min<int64_t>(secs, 24 * 3600);
  if (g_profiling.exchange(true)) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
    return;
  }
  char path[] = "/tmp/vendral-cpu-XXXXXX";
  // mkstemp creates a file under a fresh name, and the profiler then opens it by path. The
  // descriptor is not needed for the profile and is closed on both ways out.
  int fd = mkstemp(path);
  if (fd < 0 || !ProfilerStart(path)) {
    if (fd >= 0) {
      close(fd);
      unlink(path);
    }
    g_profiling = false;
    res.status = 500;
    res.set_content("Could not enable CPU profiling: profiler failed to start\n", "text/plain; charset=utf-8");
    return;
  }
  close(fd);
  ctx.WaitFor(std::chrono::seconds(secs));  // a stop of the server ends the profile early
  // The profiler must be stopped before the file is read, since that is when the remaining samples
  // are written out. The flag is released only after the file has been read and removed.
  ProfilerStop();
  std::string data = base::ReadFile(path).value_or("");
  unlink(path);
  g_profiling = false;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(data, "application/octet-stream");
}

// Gives an empty string when the address lies in no loaded object or has no exported name nearby.
// A name that cannot be demangled, such as that of a C function, is returned as it is.
std::string SymbolOf(uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || !info.dli_sname) return "";
  int st = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &st);
  std::string name = (st == 0 && dem) ? dem : info.dli_sname;
  std::free(dem);
  return name;
}

void Symbol(const httplib::Request& req, httplib::Response& res) {
  // A fixed first line, sent for GET too; it does not count the names that follow.
  std::string out = "num_symbols: 1\n";
  if (req.method == "POST") {
    std::string_view b = req.body;
    size_t pos = 0;
    // The last word sets pos to one past the size, which ends the loop. For "0x10+0x20", of size
    // 9, pos goes 0, 5, 10. An empty body gives one pass with an empty word, which is skipped.
    while (pos <= b.size()) {
      size_t plus = b.find('+', pos);
      std::string_view word = base::TrimSpace(b.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos));
      pos = plus == std::string_view::npos ? b.size() + 1 : plus + 1;
      if (word.starts_with("0x")) word.remove_prefix(2);
      uintptr_t pc = 0;
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
      if (word.empty() || ec != std::errc()) continue;
      if (std::string name = SymbolOf(pc); !name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
    }
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Trace(const httplib::Request&, httplib::Response& res) {
  res.status = 501;
  res.set_content("execution traces are not available on this platform\n", "text/plain; charset=utf-8");
}

}  // namespace

void SetPprofToken(std::string token) {
  base::MutexLock lk(g_token_mu);
  g_token = std::move(token);
}

PprofServer::PprofServer(logger::Logger log) : log_(std::move(log)) {}

PprofServer::~PprofServer() { Stop(); }

bool PprofServer::Running() const {
  base::MutexLock lk(mu_);
  return server_ != nullptr;
}

// A null or disabled config is a success that starts nothing, which Reload relies on to switch the
// server off. Success otherwise means that the serving task was launched, not that the port is
// open.
base::Status PprofServer::Start(const config::PprofConfig* cfg) {
  if (!cfg || !cfg->Enabled) return base::Ok();
  base::MutexLock lk(mu_);
  if (server_) {
    log_.Warn("Pprof server already running, skipping start");
    return base::Ok();
  }
  auto inst = std::make_shared<Instance>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  inst->ctx = ctx;
  inst->cancel = cancel;
  auto& http = inst->http;
  base::ConnectionLimits limits;
  limits.head_timeout = std::chrono::seconds(10);
  limits.workers = 8;
  http.SetConnectionLimits(std::move(limits));
  std::string address = EffectiveAddress(*cfg);
  // Stays -1 when the address cannot be split or the port is not a number from 0 to 65535. The
  // task then skips the bind and goes straight to the error report.
  int port = -1;
  auto hp = base::SplitHostPort(address);
  if (hp) {
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 0 || port > 65535) port = -1;
  }
  http.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    auto refused = base::RefuseUnlessOwner(req, Token(), port);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    res.status = refused->status;
    if (refused->status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(refused->why + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get("/debug/pprof/", Index);
  http.Get("/debug/pprof/cmdline", Cmdline);
  // The handler gets the instance's context, so cancelling it cuts short a profile that is waiting
  // out its seconds.
  http.Get("/debug/pprof/profile", [ctx = ctx](const httplib::Request& q, httplib::Response& r) { Profile(ctx, q, r); });
  http.Get("/debug/pprof/symbol", Symbol);
  http.Post("/debug/pprof/symbol", Symbol);
  http.Get("/debug/pprof/trace", Trace);
  server_ = inst;
  tasks_.Go([this, inst, address, hp, port] {
    log_.Infof("Starting pprof server: address={}", address);
    bool listened = false;
    if (port >= 0) {
      std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
      if (inst->http.bind_to_port(host, port)) {
        listened = true;
        if (!inst->loop.Run()) {
          // Serving ended on its own (an accept error that does not pass): said, and no longer
          // counted as running, so that a later start starts it again.
          log_.Errorf("Pprof server error: error=accept tcp {}: {}", address, base::ErrnoText(errno));
          base::MutexLock lk(mu_);
          // Cleared only if it still names this instance: Stop or Reload may have taken it out
          // already.
          if (server_ == inst) server_.reset();
        }
      }
    }
    if (!listened) {
      // The HTTP library does not say why; our own listen on the same address does.
      auto probe = base::ListenTCP(address);
      std::string why = probe ? fmt::format("listen tcp {}: cannot listen", address) : probe.error().Message();
      if (probe) (void)(*probe)->Close();
      log_.Errorf("Pprof server error: error={}", why);
      // A server that never listened is not running: a later start must not be skipped.
      base::MutexLock lk(mu_);
      if (server_ == inst) server_.reset();
    }
  });
  return base::Ok();
}

// Emptying server_ under the lock means that only one caller gets the instance to stop. The
// stopping itself happens without mu_, because the serving task takes mu_ on its way out and
// waiting for it with the lock held would deadlock.
std::shared_ptr<PprofServer::Instance> PprofServer::Take() {
  base::MutexLock lk(mu_);
  return std::exchange(server_, nullptr);
}

void PprofServer::Stop() {
  if (auto inst = Take()) {
    log_.Info("Stopping pprof server");
    // Cancelled before the loop is stopped, so that a running profile returns early instead of
    // holding up the stop for as long as it was asked to run.
    inst->cancel();
    inst->loop.Stop();
  }
  // Done even when there was no instance to take: a task that failed to listen clears server_
  // itself and may still be finishing.
  tasks_.Wait();
}

void PprofServer::Reload(const config::PprofConfig* old_cfg, const config::PprofConfig* new_cfg) {
  bool change;
  if (!old_cfg && !new_cfg) {
    change = false;
  } else if (!old_cfg) {
    change = new_cfg->Enabled;
  } else if (!new_cfg) {
    change = old_cfg->Enabled;
  } else {
    // A new address counts only if the server was enabled before. From disabled to disabled with
    // another address nothing is restarted.
    change = old_cfg->Enabled != new_cfg->Enabled ||
             (old_cfg->Enabled && EffectiveAddress(*old_cfg) != EffectiveAddress(*new_cfg));
  }
  if (!change) return;
  config::PprofConfig none;
  const auto& o = old_cfg ? *old_cfg : none;
  const auto& n = new_cfg ? *new_cfg : none;
  log_.Infof(
      "Pprof configuration changed, reloading pprof server: old_enabled={}, old_address={}, new_enabled={}, "
      "new_address={}",
      o.Enabled, EffectiveAddress(o), n.Enabled, EffectiveAddress(n));
  if (auto inst = Take()) {
    log_.Info("Stopping old pprof server");
    inst->cancel();
    inst->loop.Stop();
  }
  // The old task must be gone before Start, so that the new server does not find the same port
  // still in use.
  tasks_.Wait();
  if (auto st = Start(new_cfg); !st) log_.Warnf("Failed to start pprof server after reload: error={}", st.error());
}

}  // namespace vendral::core
