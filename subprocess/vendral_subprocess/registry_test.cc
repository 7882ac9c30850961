#include "subprocess/vendral_subprocess/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/v2adiza/signals.h"
#include "p2p-vendral/v2adiza/test_node.h"

namespace vendral::subprocess {
namespace {

using v2adiza::testing::ScopedNodeFactory;
using v2adiza::testing::TestNode;

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/vendral-registry-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

struct RegistryTest : ::testing::Test {
  std::mutex mu;
  std::vector<std::shared_ptr<TestNode>> nodes;
  std::string stop_error;
  ScopedNodeFactory factory{[this] {
    std::lock_guard lk(mu);
    auto n = std::make_shared<TestNode>();
    n->stop_error = stop_error;
    nodes.push_back(n);
    return n;
  }};
  Registry reg;
  Dir dir;

  RuntimeStatus State(uint64_t h) {
    auto rt = reg.GetRuntime(h);
    if (rt) return reg.Status(**rt);
    auto closed = reg.GetClosedRuntimeStatus(h);
    EXPECT_TRUE(closed) << h;
    return closed.value_or(RuntimeStatus{});
  }
};

TEST_F(RegistryTest, StatesFollowTheDaemonsLife) {
  auto idle = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, 1u);
  auto cfg = config::NewConfig();
  cfg.Peers.resize(2);
  cfg.Peers[0].ID = "peer-a";
  cfg.Peers[1].ID = "peer-b";
  auto two = reg.NewDaemonFromConfig(cfg);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  auto file = reg.NewDaemon(dir.path + "/node.yaml");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, 3u);

  EXPECT_EQ(State(1), (RuntimeStatus{"running_idle", 0, 0, std::nullopt}));
  EXPECT_EQ(State(2), (RuntimeStatus{"running_connecting", 2, 0, std::nullopt}));
  EXPECT_EQ(State(3), (RuntimeStatus{"running_connecting", -1, 0, std::nullopt})) << "a file alone: count unknown";

  // Configured count is fixed at creation: an idle daemon stays idle with connections.
  nodes[0]->cm->connections = {"peer-x"};
  nodes[1]->cm->connections = {"peer-a"};
  nodes[2]->cm->connections = {"peer-y"};
  EXPECT_EQ(State(1), (RuntimeStatus{"running_idle", 0, 1, std::nullopt}));
  EXPECT_EQ(State(2), (RuntimeStatus{"running_connected", 2, 1, std::nullopt}));
  EXPECT_EQ(State(3), (RuntimeStatus{"running_connected", -1, 1, std::nullopt}));

  // Host close, twice; a wait error after a host close is no last error.
  ASSERT_TRUE(reg.CloseDaemon(2));
  ASSERT_TRUE(reg.CloseDaemon(2));
  EXPECT_EQ(State(2), (RuntimeStatus{"stopped", 2, 0, std::nullopt}));
  EXPECT_EQ(reg.GetDaemon(2).error().Message(), "daemon handle 2 not found");
  EXPECT_EQ(reg.CloseDaemon(99).error().Message(), "daemon handle 99 not found");
  EXPECT_EQ(reg.GetRuntime(0).error().Message(), "invalid handle");
  EXPECT_FALSE(reg.GetClosedRuntimeStatus(0));

  auto next = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4u) << "handles are never reused";
  EXPECT_EQ(reg.LiveCount(), 3u);
}

TEST_F(RegistryTest, SlowCloseReportsStopping) {
  auto h = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(h);
  base::WaitGroup in_stop, release;
  in_stop.Add();
  release.Add();
  nodes[0]->on_stop = [&] {
    in_stop.Done();
    release.Wait();
  };
  base::TaskGroup closing;
  closing.Go([&] { EXPECT_TRUE(reg.CloseDaemon(*h)); });
  ASSERT_TRUE(in_stop.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(State(*h), (RuntimeStatus{"stopping", 0, 0, std::nullopt})) << "a state query is not held up by the close";
  release.Done();
  closing.Wait();
  EXPECT_EQ(State(*h), (RuntimeStatus{"stopped", 0, 0, std::nullopt}));
}

TEST_F(RegistryTest, FailedCloseReportsTheError) {
  stop_error = "failed to remove route 10.1.0.0/16";
  auto h = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(h);
  auto st = reg.CloseDaemon(*h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to remove route 10.1.0.0/16");
}

TEST_F(RegistryTest, ArchiveKeepsTheLatest128) {
  std::vector<uint64_t> handles;
  for (int i = 0; i < 129; i++) {
    auto h = reg.NewDaemonFromConfig(config::NewConfig());
    ASSERT_TRUE(h);
    ASSERT_TRUE(reg.CloseDaemon(*h));
    handles.push_back(*h);
  }
  EXPECT_FALSE(reg.GetClosedRuntimeStatus(handles.front()));
  EXPECT_EQ(reg.CloseDaemon(handles.front()).error().Message(), "daemon handle 1 not found");
  EXPECT_TRUE(reg.GetClosedRuntimeStatus(handles[1]));
  EXPECT_TRUE(reg.CloseDaemon(handles.back()));
}

TEST_F(RegistryTest, OptionsWay) {
  std::string path = dir.path + "/node.yaml";
  // A missing file is written with defaults and a key pair before the peers are counted.
  auto refused = reg.NewDaemonWithOptions(path, "info", "stdout_only", "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "keep_alive_without_peers=false is not allowed with zero configured peers");
  ASSERT_TRUE(std::filesystem::exists(path));

  // The node itself as its only peer still counts as none.
  config::Manager mgr;
  ASSERT_TRUE(mgr.Load(path));
  YAML::Node doc = YAML::LoadFile(path);
  YAML::Node self;
  self["id"] = mgr.GetNodeID();
  doc["peers"].push_back(self);
  std::ofstream(path) << YAML::Dump(doc);
  EXPECT_FALSE(reg.NewDaemonWithOptions(path, "info", "stdout_only", "", false));

  EXPECT_EQ(reg.NewDaemonWithOptions(path, "info", "File", "", true).error().Message(),
            "invalid log_mode.kind \"File\"");
  EXPECT_TRUE(reg.NewDaemonWithOptions(path, "loud", "stdout_only", "", true).error().Message().starts_with("invalid log level"));

  YAML::Node other;
  other["id"] = "peer-a";
  doc["peers"].push_back(other);
  std::ofstream(path) << YAML::Dump(doc);
  auto h = reg.NewDaemonWithOptions(path, "debug", "file", dir.path + "/v2adiza.log", false);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(State(*h), (RuntimeStatus{"running_connecting", 1, 0, std::nullopt}));

  auto unusable = reg.NewDaemonWithOptions("/proc/no-such-dir/node.yaml", "info", "file", "", true);
  ASSERT_FALSE(unusable);
  EXPECT_TRUE(unusable.error().Message().starts_with("failed to load config from /proc/no-such-dir/node.yaml: "))
      << unusable.error().Message();
}

// A signal ends the process-wide signal context for good, so it runs in a child process.
TEST(RegistrySignal, SignalledDaemonsLeaveTheRegistryWithTheirError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::vector<std::shared_ptr<TestNode>> nodes{std::make_shared<TestNode>(), std::make_shared<TestNode>()};
    nodes[1]->stop_error = "failed to close TUN";
    size_t next = 0;
    ScopedNodeFactory f{[&] { return nodes[next++]; }};
    Registry reg;
    auto a = reg.NewDaemonFromConfig(config::NewConfig());
    auto b = reg.NewDaemonFromConfig(config::NewConfig());
    if (!a || !b || !v2adiza::StartSignalWatch()) std::exit(10);
    std::raise(SIGTERM);
    if (!reg.WaitAllStopped(std::chrono::seconds(30))) std::exit(11);
    if (*reg.GetClosedRuntimeStatus(*a) != RuntimeStatus{"stopped", 0, 0, "context canceled"}) std::exit(12);
    if (*reg.GetClosedRuntimeStatus(*b) != RuntimeStatus{"stopped", 0, 0, "failed to close TUN"}) std::exit(13);
    if (!reg.CloseDaemon(*a)) std::exit(14);
    v2adiza::StopSignalWatch();
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vendral::subprocess
