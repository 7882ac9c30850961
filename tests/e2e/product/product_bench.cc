// The product's own figures on the end-to-end topology (bench/product.sh runs it, release build,
// as root): the time from `Login` on the page to the first ping answer across the mesh, from a
// killed core daemon to traffic again, and A→B iperf3 through the full product. One line per
// figure, "name value unit", for the script to read; the reason on standard error when a step
// cannot run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tests/e2e/product/world.h"

namespace {

using pellora::e2e::World;
using Clock = std::chrono::steady_clock;
namespace ts = vendral::testsupport;

int Fail(const std::string& why) {
  std::cerr << "product_bench: " << why << "\n";
  return 2;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return Fail("usage: product_bench PELLORA DAEMON TUNNEL_HELPER CLOUD_DOUBLE SECONDS");
  const int seconds = std::atoi(argv[5]);
  auto w = World::Create({.prefix = "prb" + std::to_string(::getpid()),
                          .names = {"a", "b"},
                          .programs = {argv[1], argv[2], argv[3], argv[4], ""},
                          .seed = nlohmann::json::parse(R"({"networks": [{"uuid": "u-bench", "identifier": "BENCH0001",
                                     "name": "bench", "id": 9, "subnet": "10.26.9.0/24", "status": "online",
                                     "relays": []}], "harmless_push": false})")});
  if (!w) return Fail(w.error().Message());
  auto& a = (**w)["a"];
  auto& b = (**w)["b"];
  for (const char* n : {"a", "b"})
    if (auto st = (*w)->Start(n); !st) return Fail(st.error().Message());
  for (auto* c : {&a, &b})
    if (auto r = c->Page().Call("SetGrpcAddress", {(*w)->CloudAddress()}); !Ok(r)) return Fail("SetGrpcAddress: " + Text(r));

  if (auto r = b.Page().Call("Login", {"BENCH0001"}); !Ok(r)) return Fail("Login on B: " + Text(r));
  std::string vipB;
  for (auto t = Clock::now(); vipB.empty() && Clock::now() - t < std::chrono::seconds(60);) {
    vipB = b.VirtualAddress();
    if (vipB.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (vipB.empty()) return Fail("B's member list never showed its own address");

  // Join: A's Login through its page, to the first answer from B.
  auto t0 = Clock::now();
  if (auto r = a.Page().Call("Login", {"BENCH0001"}); !Ok(r)) return Fail("Login on A: " + Text(r));
  double join = SecondsToFirstPing(a.Ns(), vipB, t0, 60);
  if (join < 0) return Fail("no ping answer from " + vipB + " within 60 s of Login");
  std::printf("join_to_first_ping %.3f s\n", join);
  std::fflush(stdout);

  // Throughput through the whole product.
  {
    auto server = ts::Process::Start({"ip", "netns", "exec", b.Ns(), "iperf3", "-s", "-1", "-B", vipB});
    if (!server) return Fail(server.error().Message());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out = ts::Output({"ip", "netns", "exec", a.Ns(), "iperf3", "-c", vipB, "-t", std::to_string(seconds), "-J"});
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("end")) return Fail("iperf3: " + out.substr(0, 400));
    std::printf("product_iperf3 %.2f Gbit/s\n", j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9);
    std::fflush(stdout);
  }

  // Recovery: A's core daemon killed outright; its supervisor and the client rebuild the mesh.
  pid_t daemon = a.Child("vendral_subprocess");
  if (daemon < 0) return Fail("A's core daemon is not running from its install layout");
  t0 = Clock::now();
  ::kill(daemon, SIGKILL);
  // The dying daemon may still answer for a moment: traffic counts again only after a ping
  // that went unanswered.
  while (Clock::now() - t0 < std::chrono::seconds(5) &&
         ts::Run({"ip", "netns", "exec", a.Ns(), "ping", "-c", "1", "-W", "0.2", vipB}) == 0) {
  }
  double recovery = SecondsToFirstPing(a.Ns(), vipB, t0, 120);
  if (recovery < 0) return Fail("no traffic within 120 s of killing the core daemon");
  std::printf("kill_to_traffic %.3f s\n", recovery);
  return 0;
}
