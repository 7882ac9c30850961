// The tunnel helper double: serves the helper's local HTTP API on 127.0.0.1 at `--port`
// ("/api/v1/health", PUT and DELETE of tunnels, the server-sent log stream) and keeps the
// applied configurations in memory; it runs no tunnel.
//
// Faults, set before start through the environment or later through "/admin/faults"
// (POST, a JSON object with the same names in lower case):
//   OSSELHOST_START_DELAY_MS   wait this long before listening
//   OSSELHOST_FAIL_PUTS        fail the next N PUTs ...
//   OSSELHOST_FAIL_STATUS      ... with this status and a body that is not JSON (0: status 200
//                              and a JSON `error`)
//   OSSELHOST_EXIT_AFTER_PUTS  exit (status 3) right after answering the Nth PUT
// "/admin/raw" (POST) writes its body as one line on every open log stream;
// "/admin/requests" (GET) lists the API requests seen: [{"method","path","body"}].
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace {

using nlohmann::json;

struct State {
  base::Mutex mu;
  base::CondVar cv;
  std::map<long long, json> tunnels GUARDED_BY(mu);
  std::vector<std::string> lines GUARDED_BY(mu);  // every log stream line ever emitted, in order
  json requests GUARDED_BY(mu) = json::array();
  long fail_puts GUARDED_BY(mu) = 0;
  int fail_status GUARDED_BY(mu) = 0;
  long exit_after_puts GUARDED_BY(mu) = -1;
  long puts GUARDED_BY(mu) = 0;
};

State st;

long EnvLong(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : dflt;
}

void Emit(const std::string& level, const std::string& detail) REQUIRES(st.mu) {
  st.lines.push_back("data: " + json{{"level", level}, {"detail", detail}}.dump());
  st.cv.notify_all();
}

void Record(const httplib::Request& r) {
  base::MutexLock lk(st.mu);
  st.requests.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
}

void Reply(httplib::Response& w, const std::string& error, json data = nullptr) {
  json out = {{"error", error}};
  if (!data.is_null()) out["data"] = std::move(data);
  w.status = 200;
  w.set_content(out.dump(), "application/json");
}

// What a configuration needs to be taken: the server and at least the proxies member.
std::string Check(const std::string& body) {
  auto cfg = json::parse(body, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) return "invalid tunnel config: not a JSON object";
  if (!cfg.contains("serverAddr") || !cfg["serverAddr"].is_string())
    return "invalid tunnel config: serverAddr missing";
  if (!cfg.contains("serverPort") || !cfg["serverPort"].is_number_integer())
    return "invalid tunnel config: serverPort missing";
  if (!cfg.contains("proxies") || !cfg["proxies"].is_array()) return "invalid tunnel config: proxies missing";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i++)
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("osselhost: started port=%d\n", port);
  {
    base::MutexLock lk(st.mu);  // before the server's threads start; uncontended
    st.fail_puts = EnvLong("OSSELHOST_FAIL_PUTS", 0);
    st.fail_status = static_cast<int>(EnvLong("OSSELHOST_FAIL_STATUS", 0));
    st.exit_after_puts = EnvLong("OSSELHOST_EXIT_AFTER_PUTS", -1);
  }
  if (long d = EnvLong("OSSELHOST_START_DELAY_MS", 0); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));

  httplib::Server srv;
  // A log stream, a health check and a PUT at once, with room to spare.
  srv.new_task_queue = [] { return new httplib::ThreadPool(16); };

  srv.Get("/api/v1/health", [](const httplib::Request& r, httplib::Response& w) {
    Record(r);
    json ids = json::array();
    base::MutexLock lk(st.mu);
    for (const auto& [id, cfg] : st.tunnels) ids.push_back(id);
    Reply(w, "", {{"tunnels", ids}});
  });
  srv.Put(R"(/api/v1/tunnels/(-?\d+))", [](const httplib::Request& r, httplib::Response& w) {
    Record(r);
    const long long id = std::atoll(r.matches[1].str().c_str());
    base::MutexLock lk(st.mu);
    st.puts++;
    // Answer first, then go: the caller sees a success and then a helper that is gone. The
    // server's logger runs once the reply is written, whatever the machine's load.
    if (st.exit_after_puts >= 0 && st.puts >= st.exit_after_puts) w.set_header("X-Osselhost-Exit", "1");
    if (st.fail_puts > 0) {
      st.fail_puts--;
      if (st.fail_status != 0) {
        w.status = st.fail_status;
        w.set_content("tunnel helper failure", "text/plain");
      } else {
        Reply(w, "tunnel helper busy");
      }
      return;
    }
    if (auto bad = Check(r.body); !bad.empty()) {
      Reply(w, bad);
      return;
    }
    st.tunnels[id] = json::parse(r.body);
    Emit("info", "tunnel " + std::to_string(id) + " applied");
    Reply(w, "");
  });
  srv.Delete(R"(/api/v1/tunnels/(-?\d+))", [](const httplib::Request& r, httplib::Response& w) {
    Record(r);
    const long long id = std::atoll(r.matches[1].str().c_str());
    base::MutexLock lk(st.mu);
    st.tunnels.erase(id);
    Emit("info", "tunnel " + std::to_string(id) + " stopped");
    Reply(w, "");
  });
  srv.Delete("/api/v1/tunnels", [](const httplib::Request& r, httplib::Response& w) {
    Record(r);
    base::MutexLock lk(st.mu);
    st.tunnels.clear();
    Emit("info", "all tunnels stopped");
    Reply(w, "");
  });
  srv.Get("/api/v1/logs/stream", [](const httplib::Request& r, httplib::Response& w) {
    Record(r);
    size_t next;
    {
      base::MutexLock lk(st.mu);
      next = st.lines.size();  // only what happens from now on
    }
    w.set_chunked_content_provider("text/event-stream", [next](size_t, httplib::DataSink& sink) mutable {
      std::string out;
      {
        base::MutexLock lk(st.mu);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (st.lines.size() <= next && st.cv.WaitUntil(st.mu, until)) {
        }
        for (; next < st.lines.size(); next++) out += st.lines[next] + "\n\n";
      }
      if (out.empty()) return sink.is_writable();
      return sink.write(out.data(), out.size());
    });
  });

  srv.Post("/admin/faults", [](const httplib::Request& r, httplib::Response& w) {
    auto f = json::parse(r.body, nullptr, false);
    if (f.is_discarded() || !f.is_object()) {
      w.status = 400;
      return;
    }
    base::MutexLock lk(st.mu);
    st.fail_puts = f.value("fail_puts", st.fail_puts);
    st.fail_status = f.value("fail_status", st.fail_status);
    st.exit_after_puts = f.value("exit_after_puts", st.exit_after_puts);
    if (st.exit_after_puts >= 0) st.puts = 0;
    w.set_content("{}", "application/json");
  });
  srv.Post("/admin/raw", [](const httplib::Request& r, httplib::Response& w) {
    base::MutexLock lk(st.mu);
    st.lines.push_back(r.body);
    st.cv.notify_all();
    w.set_content("{}", "application/json");
  });
  srv.Get("/admin/requests", [](const httplib::Request&, httplib::Response& w) {
    base::MutexLock lk(st.mu);
    w.set_content(st.requests.dump(), "application/json");
  });

  srv.set_logger([](const httplib::Request&, const httplib::Response& w) {
    if (!w.has_header("X-Osselhost-Exit")) return;
    std::printf("osselhost: exiting\n");
    std::fflush(stdout);
    std::_Exit(3);
  });
  if (!srv.bind_to_port("127.0.0.1", port)) {
    std::printf("osselhost: cannot listen on %d\n", port);
    return 1;
  }
  std::printf("osselhost: listening on %d\n", port);
  srv.listen_after_bind();
  return 0;
}
