// What the package's tests share: the application log's lines, network maps written as
// tables, and a counting decorator that writes each daemon call as one line of text.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "internal/app/routesync/syncer.h"
#include "pkg/log.h"

namespace pellora::routesync::testing {

// "<LEVEL> <message>" of every application log line written while it lives.
class AppLines : public pkg::Writer {
 public:
  AppLines() : old_(pkg::AppLog().Output()) {
    pkg::AppLog().SetOutput(std::shared_ptr<pkg::Writer>(this, [](pkg::Writer*) {}));
  }
  ~AppLines() override { pkg::AppLog().SetOutput(old_); }
  AppLines(const AppLines&) = delete;
  AppLines& operator=(const AppLines&) = delete;

  base::Result<size_t> Write(std::string_view b) override {
    auto j = nlohmann::json::parse(b, nullptr, false);
    base::MutexLock lk(mu_);
    if (j.is_object()) lines_.push_back(j.value("level", "") + " " + j.value("message", ""));
    return b.size();
  }
  bool Has(const std::string& line) {
    base::MutexLock lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  int Count(const std::string& line) {
    base::MutexLock lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  void Clear() {
    base::MutexLock lk(mu_);
    lines_.clear();
  }

 private:
  std::shared_ptr<pkg::Writer> old_;
  base::Mutex mu_;
  std::vector<std::string> lines_;
};

struct M {  // a member
  std::string p2p, node, ip, name = "";
};
struct R {  // a routed subnet
  std::string dip, gw, p2p;
};

inline saascli::pb::GetNetworkMapResponse Map(const std::vector<M>& members, const std::vector<R>& routes = {},
                                             const std::vector<std::string>& relays = {}) {
  saascli::pb::GetNetworkMapResponse out;
  int i = 0;
  for (const auto& m : members) {
    auto& v = (*out.mutable_members())["m" + std::to_string(i++)];
    v.set_p2p_id(m.p2p);
    v.set_node_id(m.node);
    v.set_ip(m.ip);
    v.set_name(m.name);
  }
  for (const auto& r : routes) {
    auto& v = (*out.mutable_routes())[r.dip];
    v.set_gateway(r.gw);
    v.set_p2p_id(r.p2p);
  }
  for (const auto& r : relays) out.add_relays(r);
  return out;
}

inline std::string RoutesText(const std::vector<RouteInput>& routes) {
  std::string out;
  for (const auto& r : routes) out += fmt::format(" {}:{}", r.cidr, r.metric);
  return out;
}

// Forwards every call and writes it down: "del P", "set P <cidr>:<metric>...",
// "batch P[ <cidr>:<metric>...] Q[...]", "relays <addr>...".
class Counting : public DaemonClient {
 public:
  explicit Counting(DaemonClient& inner) : inner_(inner) {}
  base::Status DeletePeerRoutes(uint64_t h, const std::string& peer) override {
    Note("del " + peer);
    return inner_.DeletePeerRoutes(h, peer);
  }
  base::Status SetBatchPeerRoutes(uint64_t h, const std::map<std::string, std::vector<RouteInput>>& peers) override {
    std::string line = "batch";
    for (const auto& [id, routes] : peers) line += fmt::format(" {}[{}]", id, RoutesText(routes));
    Note(line);
    return inner_.SetBatchPeerRoutes(h, peers);
  }
  base::Status SetPeerRoutes(uint64_t h, const std::string& peer, const std::vector<RouteInput>& routes) override {
    Note("set " + peer + RoutesText(routes));
    return inner_.SetPeerRoutes(h, peer, routes);
  }
  base::Status SetRelayList(uint64_t h, const std::vector<std::string>& relays) override {
    Note(fmt::format("relays {}", fmt::join(relays, " ")));
    return inner_.SetRelayList(h, relays);
  }
  bool Unreached(const base::Error& err) const override { return inner_.Unreached(err); }

  // Runs `gate` once, before the next call is forwarded (on the calling thread).
  void GateNext(std::function<void()> gate) {
    base::MutexLock lk(mu_);
    gate_ = std::move(gate);
  }
  // The calls since the last Take.
  std::vector<std::string> Take() {
    base::MutexLock lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Note(std::string line) {
    std::function<void()> gate;
    {
      base::MutexLock lk(mu_);
      calls_.push_back(std::move(line));
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate();
  }
  DaemonClient& inner_;
  base::Mutex mu_;
  std::vector<std::string> calls_;
  std::function<void()> gate_;
};

}  // namespace pellora::routesync::testing
