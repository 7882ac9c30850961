#include "subprocess/vendral_subprocess/app.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/mutex.h"
#include "base/stack.h"
#include "base/sync.h"
#include "base/text.h"
#include "p2p-vendral/core/pprof.h"
#include "p2p-vendral/v2adiza/signals.h"
#include "subprocess/vendral_subprocess/access.h"
#include "subprocess/vendral_subprocess/api.h"
#include "subprocess/vendral_subprocess/logevents.h"
#include "subprocess/vendral_subprocess/registry.h"

namespace vendral::subprocess {
namespace {

base::Mutex g_id_mu;
std::string g_app_id GUARDED_BY(g_id_mu);

// How long the program waits, after a signal, for its daemons to finish stopping.
constexpr auto kSignalStopBound = std::chrono::seconds(60);

}  // namespace

base::Status SetAppUserModelID(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return base::Fail("invalid argument");
  base::MutexLock lk(g_id_mu);
  g_app_id = std::string(id);
  return base::Ok();
}

std::string AppUserModelID() {
  base::MutexLock lk(g_id_mu);
  return g_app_id;
}

std::string DefaultFolder(std::string_view name) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ((ec ? std::filesystem::path(".") : exe.parent_path()) / name).string();
}

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config-dir string\n    \tfolder the configuration files callers name are read from (default {})\n"
      "  -log-dir string\n    \tfolder the log files callers name are written to (default {})\n"
      "  -port int\n    \tHTTP server port (default 8080)\n"
      "  -state-dir string\n    \tfolder of the API token and generated keys (default {})\n",
      program, base::Quote(DefaultFolder("config")), base::Quote(DefaultFolder("logs")),
      base::Quote(DefaultFolder("state")));
}

base::Result<CommandLine> ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-' || a == "-") break;  // the first non-flag ends the flags
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(fmt::format("bad flag syntax: {}", a));
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }
    std::string* folder = name == "config-dir" ? &cl.config_dir
                          : name == "log-dir"  ? &cl.log_dir
                          : name == "state-dir" ? &cl.state_dir
                                                : nullptr;
    if (name != "port" && !folder) return base::Fail(fmt::format("flag provided but not defined: -{}", name));
    if (!has_value) {
      if (i + 1 >= argc) return base::Fail(fmt::format("flag needs an argument: -{}", name));
      value = argv[++i];
    }
    if (folder) {
      *folder = std::string(value);
      continue;
    }
    long long v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) {
      return base::Fail(fmt::format("invalid value {} for flag -port: parse error", base::Quote(value)));
    }
    cl.port = v;
  }
  return cl;
}

int Run(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "vendral_subprocess";
  auto cl = ParseCommandLine(argc, argv);
  if (!cl) {
    std::fprintf(stderr, "%s\n%s", cl.error().Message().c_str(), Usage(program).c_str());
    return 2;
  }
  if (cl->help) {
    std::fprintf(stderr, "%s", Usage(program).c_str());
    return 0;
  }
  if (auto st = SetAppUserModelID(kAppUserModelID); !st) {
    std::fprintf(stderr, "set AppUserModelID failed: %s\n", st.error().Message().c_str());
  }
  if (cl->port < 1 || cl->port > 65535) {
    std::fprintf(stderr, "invalid port: %lld (must be 1-65535)\n", cl->port);
    return 1;
  }

  Folders folders{cl->config_dir.empty() ? DefaultFolder("config") : cl->config_dir,
                  cl->log_dir.empty() ? DefaultFolder("logs") : cl->log_dir,
                  cl->state_dir.empty() ? DefaultFolder("state") : cl->state_dir};
  // The token comes from the supervisor that started us, or is made here and left where only
  // our own user (and root) can read it. It is never printed.
  std::string token;
  const bool given = std::getenv(kTokenEnv) && *std::getenv(kTokenEnv);
  if (given) {
    token = std::getenv(kTokenEnv);
    ::unsetenv(kTokenEnv);  // not handed on to programs we start
    if (token.size() < 32) {
      std::fprintf(stderr, "%s must be at least 32 characters\n", kTokenEnv);
      return 1;
    }
  } else {
    auto made = NewToken();
    if (!made) {
      std::fprintf(stderr, "failed to make API token: %s\n", made.error().Message().c_str());
      return 1;
    }
    token = std::move(*made);
  }

  // The profiling server a configuration may turn on asks for the same token.
  core::SetPprofToken(token);
  Registry registry(folders);
  ControlServer server(registry, token);
  int code = 0;
  try {
    std::string addr = fmt::format("127.0.0.1:{}", cl->port);
    std::printf("Starting p2p-vendral web server on %s\n", addr.c_str());
    std::fflush(stdout);
    if (auto st = server.Listen(static_cast<int>(cl->port)); !st) {
      std::fprintf(stderr, "failed to start server: %s\n", st.error().Message().c_str());
      return 1;
    }
    // Written once the port is ours: a second program refused the port leaves the running
    // one's token in place.
    if (!given) {
      const std::string file = (std::filesystem::path(folders.state) / kTokenFile).string();
      if (auto st = WritePrivateFile(file, token); !st) {
        std::fprintf(stderr, "failed to write API token: %s\n", st.error().Message().c_str());
        return 1;
      }
      std::printf("API token in %s\n", file.c_str());
      std::fflush(stdout);
    }
    // The token file goes with the program: a stale one named a token no program serves (and
    // a start replaces it). One a later program wrote is its own and stays.
    struct RemoveTokenFile {
      std::string file, token;
      ~RemoveTokenFile() {
        if (file.empty()) return;
        std::ifstream in(file);
        std::string held;
        std::getline(in, held);
        std::error_code ec;
        if (held == token) std::filesystem::remove(file, ec);
      }
    } remove_token{given ? "" : (std::filesystem::path(folders.state) / kTokenFile).string(), token};
    // A signal stops every daemon through its own watch; once they have ended the program
    // ends too, so a supervisor waiting for it is not left waiting.
    if (auto st = v2adiza::StartSignalWatch(); !st) {
      std::fprintf(stderr, "failed to start server: %s\n", st.error().Message().c_str());
      return 1;
    }
    base::TaskGroup tasks;
    auto [serving, end_serving] = base::WithCancel(base::Background());
    tasks.Go([&, serving = serving] {
      auto sig = v2adiza::SignalContext();
      auto reg = sig.OnCancel([&] { end_serving(); });
      serving.Wait();
      if (sig.Done()) {
        registry.WaitAllStopped(kSignalStopBound);
        server.Stop();
      }
    });
    auto st = server.Serve();
    end_serving();
    tasks.Wait();
    v2adiza::StopSignalWatch();
    if (!st) {
      std::fprintf(stderr, "failed to start server: %s\n", st.error().Message().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::string text = base::PanicText(e.what());
    EmitLogEvent("panic", text);
    std::fprintf(stderr, "PANIC: %s\n%s", e.what(), text.c_str() + text.find("stack:\n") + 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    code = 2;
  }
  return code;
}

}  // namespace vendral::subprocess
