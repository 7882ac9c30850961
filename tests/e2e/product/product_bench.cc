// The product's own figures on the end-to-end topology (bench/product.sh runs it, release build,
// as root): the time from `Login` on the page to the first ping answer across the mesh, from a
// killed core daemon to traffic again, and A→B iperf3 through the full product. One line per
// figure, "name value unit", for the script to read; the reason on standard error when a step
// cannot run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/e2e/product/world.h"

namespace {

using pellora::e2e::World;
using Clock = std::chrono::steady_clock;
namespace ts = ::vendral::testsupport;

int Fail(const std::string& why) {
  std::cerr << "product_bench: " << why << "\n";
  return 2;
}

// With PRODUCT_BENCH_LOGS set, every log file the clients wrote (their own and their children's)
// is copied there, below one folder per client, before the world goes: the join and recovery
// figures are read against their time stamps.
void KeepLogs(World& w, std::initializer_list<const char*> names) {
  const char* to = std::getenv("PRODUCT_BENCH_LOGS");
  if (!to || !*to) return;
  namespace fs = std::filesystem;
  for (const char* n : names) {
    auto& c = w[n];
    for (const auto& top : {c.Base(), c.Home()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".log") continue;
        fs::path dst = fs::path(to) / n / fs::relative(it->path(), top, ec);
        fs::create_directories(dst.parent_path(), ec);
        fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, ec);
      }
    }
    std::string out;
    for (const auto& l : c.Lines()) out += l + "\n";
    ts::WriteAll((fs::path(to) / n / "stdout.txt").string(), out);
  }
}

bool Ok(const base::Result<nlohmann::json>& r) { return r && r->is_object() && r->value("Code", 0) == 1; }

std::string Text(const base::Result<nlohmann::json>& r) { return r ? r->dump() : r.error().Message(); }

// Pings every 50 ms (each waiting at most 200 ms for its answer) until one is answered.
double SecondsToFirstPing(const std::string& ns, const std::string& to, Clock::time_point since, int limitS) {
  while (Clock::now() - since < std::chrono::seconds(limitS)) {
    if (ts::Run({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "0.2", to}) == 0)
      return std::chrono::duration<double>(Clock::now() - since).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// CPU seconds used so far by each thread of a process, by thread id, with the thread's name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<int, ThreadCpu> ThreadTimes(pid_t pid) {
  std::map<int, ThreadCpu> out;
  std::error_code ec;
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string stat = ts::ReadAll(t.path().string() + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    if (f.size() < 13) continue;  // fields from the state on: utime and stime are the 12th and 13th
    out[std::atoi(t.path().filename().c_str())] = {stat.substr(open + 1, close - open - 1),
                                                    (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / hz};
  }
  return out;
}

// Cores a process used between two samples `wall` seconds apart, and its busiest threads.
void ReportCpu(const std::string& who, const std::map<int, ThreadCpu>& before, const std::map<int, ThreadCpu>& after,
               double wall) {
  std::vector<std::pair<double, std::string>> threads;
  double total = 0;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    double used = t.seconds - (b == before.end() ? 0 : b->second.seconds);
    total += used;
    threads.push_back({used, t.name + "/" + std::to_string(tid)});
  }
  std::sort(threads.rbegin(), threads.rend());
  std::fprintf(stderr, "  cpu %-10s %.2f cores:", who.c_str(), total / wall);
  for (size_t i = 0; i < threads.size() && i < 5 && threads[i].first > 0; ++i)
    std::fprintf(stderr, " %s %.2f", threads[i].second.c_str(), threads[i].first / wall);
  std::fprintf(stderr, "\n");
}

// The token the client handed its core daemon `pid` (its environment, which root reads).
std::string TokenOf(pid_t pid) {
  const std::string env = ts::ReadAll("/proc/" + std::to_string(pid) + "/environ");
  const std::string_view key = "VENDRAL_API_TOKEN=";
  for (size_t at = 0; at < env.size();) {
    size_t end = std::min(env.find('\0', at), env.size());
    std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
    at = end + 1;
  }
  return "";
}

// The path A's daemon carries B's traffic on, as its control API reports it (the first
// daemon the client made: handle 1).
std::string PathOf(const std::string& ns, pid_t daemon) {
  const std::string auth = "Authorization: Bearer " + TokenOf(daemon);
  auto get = [&](const std::string& path) {
    return nlohmann::json::parse(ts::Output({"ip", "netns", "exec", ns, "curl", "-s", "--max-time", "5", "-H", auth,
                                             "http://127.0.0.1:18080/api/v1" + path}),
                                 nullptr, false);
  };
  auto peers = get("/daemon/1/connections");
  if (peers.is_discarded() || !peers["data"].is_array() || peers["data"].empty()) return "none";
  auto st = get("/daemon/1/peer/" + peers["data"][0].get<std::string>() + "/status");
  return st.is_discarded() ? "unknown" : st["data"].dump();
}

// A→B iperf3 for `seconds` from namespace `from` to `dst` (an address in namespace `to`), in Gbit/s.
base::Result<double> Iperf(const std::string& from, const std::string& to, const std::string& dst, int seconds) {
  auto server = ts::Process::Start({"ip", "netns", "exec", to, "iperf3", "-s", "-1", "-B", dst});
  if (!server) return std::unexpected(server.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out = ts::Output({"ip", "netns", "exec", from, "iperf3", "-c", dst, "-t", std::to_string(seconds), "-J"});
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return std::unexpected(base::Error("iperf3: " + out.substr(0, 400)));
  return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
}

// The transport a client's core daemon last chose for its primary path ("tcp", "kcp", "ws"),
// from the daemon's log below the install folder; "" when it chose none yet.
std::string Transport(const pellora::e2e::Client& c) {
  std::string last;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(c.Base() + "/logs", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "vendral_subprocess.log") continue;
    std::istringstream in(ts::ReadAll(it->path().string()));
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find("Peer primary path selected: "); at != std::string::npos)
        if (auto to = line.find(", to=", at); to != std::string::npos)
          last = line.substr(to + 5, line.find(',', to + 5) - (to + 5));
  }
  return last;
}

// Wall-clock time with milliseconds, as the clients' logs stamp their lines, on standard error:
// the moments the figures start and end, to be read against those logs.
void Mark(const std::string& what) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  std::fprintf(stderr, "[%s.%03d] %s\n", buf, ms, what.c_str());
}

int Measure(World& w, int seconds) {
  auto& a = w["a"];
  auto& b = w["b"];
  for (const char* n : {"a", "b"})
    if (auto st = w.Start(n); !st) return Fail(st.error().Message());
  for (auto* c : {&a, &b})
    if (auto r = c->Page().Call("SetGrpcAddress", {w.CloudAddress()}); !Ok(r)) return Fail("SetGrpcAddress: " + Text(r));

  if (auto r = b.Page().Call("Login", {"BENCH0001"}); !Ok(r)) return Fail("Login on B: " + Text(r));
  std::string vipB;
  for (auto t = Clock::now(); vipB.empty() && Clock::now() - t < std::chrono::seconds(60);) {
    vipB = b.VirtualAddress();
    if (vipB.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (vipB.empty()) return Fail("B's member list never showed its own address");

  // The underlay itself, for scale: A's eth0 to B's, through the router's bridge.
  auto raw = Iperf(a.Ns(), b.Ns(), b.Underlay(), seconds);
  if (!raw) return Fail(raw.error().Message());
  std::printf("raw_iperf3 %.2f Gbit/s\n", *raw);
  std::fflush(stdout);

  // Join: A's Login through its page, to the first answer from B. The Login returns once A's
  // own side is done (its daemon built, B's routes pushed); the rest is B's side learning A.
  Mark("A: Login called");
  auto t0 = Clock::now();
  if (auto r = a.Page().Call("Login", {"BENCH0001"}); !Ok(r)) return Fail("Login on A: " + Text(r));
  std::printf("login_returned %.3f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  Mark("A: Login returned");
  double join = SecondsToFirstPing(a.Ns(), vipB, t0, 60);
  if (join < 0) return Fail("no ping answer from " + vipB + " within 60 s of Login");
  Mark("A: first ping answer");
  std::printf("join_to_first_ping %.3f s\n", join);
  std::fflush(stdout);

  // Throughput through the whole product, with the CPU each program of the two clients used
  // meanwhile: the clients themselves should use next to none.
  {
    std::fprintf(stderr, "  A's path to B: %s\n", PathOf(a.Ns(), a.Child("vendral_subprocess")).c_str());
    const std::vector<std::pair<std::string, pid_t>> procs = {
        {"A daemon", a.Child("vendral_subprocess")}, {"B daemon", b.Child("vendral_subprocess")},
        {"A Pellora", a.Pid()}, {"B Pellora", b.Pid()}};
    std::vector<std::map<int, ThreadCpu>> before;
    for (const auto& p : procs) before.push_back(ThreadTimes(p.second));
    auto c0 = Clock::now();
    auto product = Iperf(a.Ns(), b.Ns(), vipB, seconds);
    double wall = std::chrono::duration<double>(Clock::now() - c0).count();
    for (size_t i = 0; i < procs.size(); ++i) ReportCpu(procs[i].first, before[i], ThreadTimes(procs[i].second), wall);
    if (!product) return Fail(product.error().Message());
    std::printf("product_path %s\n", Transport(a).c_str());
    std::printf("product_iperf3 %.2f Gbit/s\n", *product);
    std::fflush(stdout);
  }

  // Recovery: A's core daemon killed outright; its supervisor and the client rebuild the mesh.
  // The supervisor waits 4 s before it restarts a daemon that ran less than 120 s, 2 s after a
  // longer run: with PRODUCT_BENCH_LONG_RUN set, the new daemon is killed again once it has run
  // 120 s, the usual case of a daemon that dies.
  auto recover = [&](const char* figure) -> int {
    pid_t daemon = a.Child("vendral_subprocess");
    if (daemon < 0) return Fail("A's core daemon is not running from its install layout");
    Mark("A: core daemon killed");
    auto k0 = Clock::now();
    ::kill(daemon, SIGKILL);
    // The dying daemon may still answer for a moment: traffic counts again only after a ping
    // that went unanswered.
    while (Clock::now() - k0 < std::chrono::seconds(5) &&
           ts::Run({"ip", "netns", "exec", a.Ns(), "ping", "-c", "1", "-W", "0.2", vipB}) == 0) {
    }
    double recovery = SecondsToFirstPing(a.Ns(), vipB, k0, 120);
    if (recovery < 0) return Fail("no traffic within 120 s of killing the core daemon");
    Mark("A: traffic again");
    std::printf("%s %.3f s\n", figure, recovery);
    std::fflush(stdout);
    return 0;
  };
  if (int st = recover("kill_to_traffic"); st != 0) return st;
  if (const char* e = std::getenv("PRODUCT_BENCH_LONG_RUN"); e && *e) {
    std::this_thread::sleep_for(std::chrono::seconds(125));
    if (int st = recover("kill_to_traffic_long_run"); st != 0) return st;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Fail("usage: product_bench PELLORA DAEMON TUNNEL_HELPER CLOUD_DOUBLE SECONDS");
  auto w = World::Create({.prefix = "prb" + std::to_string(::getpid()),
                          .names = {"a", "b"},
                          .programs = {argv[1], argv[2], argv[3], argv[4], ""},
                          .seed = nlohmann::json::parse(R"({"networks": [{"uuid": "u-bench", "identifier": "BENCH0001",
                                     "name": "bench", "id": 9, "subnet": "10.26.9.0/24", "status": "online",
                                     "relays": []}], "harmless_push": false})"),
                          .relay = true});
  if (!w) return Fail(w.error().Message());
  int status = Measure(**w, std::atoi(argv[5]));
  KeepLogs(**w, {"a", "b"});
  return status;
}
