/*
 * Drives a Registry with test nodes in place of real ones and checks the numbering of handles, the
 * states derived from a daemon, closing, the archive, the confinement of paths and the end by a
 * signal. The fixture installs a node factory; a creation that gets as far as needing a node takes
 * it from there and leaves it in `nodes`, in order of creation. Tests then steer a daemon through
 * its node (connections, a stop hook, a stop error) and look at the result through the registry.
 * The signal test shares none of this: it builds its own nodes and registry in a child process.
 */
#include "subprocess/vendral_subprocess/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "base/mutex.h"
#include "p2p-vendral/config/codec.h"
#include "p2p-vendral/config/manager.h"
#include "p2p-vendral/v2adiza/signals.h"
#include "p2p-vendral/v2adiza/test_node.h"
#include "subprocess/vendral_subprocess/access.h"
#include "tests/support/files.h"

namespace vendral::subprocess {
namespace {

using v2adiza::testing::ScopedNodeFactory;
using v2adiza::testing::TestNode;

struct Dir {
  std::string path;
  // mkdtemp replaces the X's in the array itself, so the template must be a writable local and not
  // a literal; `path` keeps its own copy of the result.
  Dir() {
    char tmpl[] = "/tmp/vendral-registry-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// The order of the members matters. The factory's lambda uses `mu`, `nodes` and `stop_error`, so
// they come before it. `reg` comes last and is destroyed first: its destructor closes the live
// daemons while the factory, the nodes and the folder still exist.
struct RegistryTest : ::testing::Test {
  base::Mutex mu;
  std::vector<std::shared_ptr<TestNode>> nodes;
  std::string stop_error;
  ScopedNodeFactory factory{[this] {
    base::MutexLock lk(mu);
    auto n = std::make_shared<TestNode>();
    // The error is copied when the node is made, so a test has to set `stop_error` before it
    // creates the daemon.
    n->stop_error = stop_error;
    nodes.push_back(n);
    return n;
  }};
  Dir dir;
  Registry reg{Folders{dir.path + "/config", dir.path + "/logs", dir.path + "/state"}};

  // Looks in the live table first and then in the archive; the opposite order could miss a handle
  // that moves between the two lookups. A handle found in neither fails the test and gives an
  // empty status, so the comparison in the caller still runs.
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
  // The counter starts at 0 and the first handle is 1, which lets the rest of the test name
  // handles by plain numbers.
  EXPECT_EQ(*idle, 1u);
  auto cfg = config::NewConfig();
  cfg.Peers.resize(2);
  cfg.Peers[0].ID = "peer-a";
  cfg.Peers[1].ID = "peer-b";
  auto two = reg.NewDaemonFromConfig(cfg);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  auto file = reg.NewDaemon("node.yaml");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(*file, 3u);

  // No configured peers means idle; any other count without a connection means connecting. The -1
  // of handle 3 stands for an unknown count and is not treated as zero.
  EXPECT_EQ(State(1), (RuntimeStatus{"running_idle", 0, 0, std::nullopt}));
  EXPECT_EQ(State(2), (RuntimeStatus{"running_connecting", 2, 0, std::nullopt}));
  EXPECT_EQ(State(3), (RuntimeStatus{"running_connecting", -1, 0, std::nullopt})) << "a file alone: count unknown";

  // Configured count is fixed at creation: an idle daemon stays idle with connections.
  nodes[0]->cm->connections = {"peer-x"};
  // nodes[1] belongs to handle 2, as nodes are recorded in creation order. The connections are
  // looked up at the time of the query, so no event has to reach the registry first.
  nodes[1]->cm->connections = {"peer-a"};
  nodes[2]->cm->connections = {"peer-y"};
  EXPECT_EQ(State(1), (RuntimeStatus{"running_idle", 0, 1, std::nullopt}));
  EXPECT_EQ(State(2), (RuntimeStatus{"running_connected", 2, 1, std::nullopt}));
  EXPECT_EQ(State(3), (RuntimeStatus{"running_connected", -1, 1, std::nullopt}));

  // Host close, twice; a wait error after a host close is no last error.
  ASSERT_TRUE(reg.CloseDaemon(2));
  ASSERT_TRUE(reg.CloseDaemon(2));
  // The configured count outlives the close, while the connected count drops to 0 although the
  // test node still lists peer-a.
  EXPECT_EQ(State(2), (RuntimeStatus{"stopped", 2, 0, std::nullopt}));
  // A closed handle no longer gives a daemon, even though its status can still be read.
  EXPECT_EQ(reg.GetDaemon(2).error().Message(), "daemon handle 2 not found");
  EXPECT_EQ(reg.CloseDaemon(99).error().Message(), "daemon handle 99 not found");
  EXPECT_EQ(reg.GetRuntime(0).error().Message(), "invalid handle");
  EXPECT_FALSE(reg.GetClosedRuntimeStatus(0));

  auto next = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 4u) << "handles are never reused";
  // Handles 1, 3 and 4 are live; 2 was closed.
  EXPECT_EQ(reg.LiveCount(), 3u);
}

TEST_F(RegistryTest, SlowCloseReportsStopping) {
  auto h = reg.NewDaemonFromConfig(config::NewConfig());
  ASSERT_TRUE(h);
  // `in_stop` tells the test that the close has reached the node's stop; `release` holds it there
  // until the state has been read.
  base::WaitGroup in_stop, release;
  in_stop.Add();
  release.Add();
  nodes[0]->on_stop = [&] {
    in_stop.Done();
    release.Wait();
  };
  base::TaskGroup closing;
  // CloseDaemon blocks until the stop returns, so it needs a task of its own; called here directly
  // it would wait for a release that comes later in this function.
  closing.Go([&] { EXPECT_TRUE(reg.CloseDaemon(*h)); });
  // Without this wait the query could run before the close began and see running_idle.
  ASSERT_TRUE(in_stop.WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(State(*h), (RuntimeStatus{"stopping", 0, 0, std::nullopt})) << "a state query is not held up by the close";
  // Must come before closing.Wait(), which would otherwise wait for a stop that waits for the
  // release.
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
  // The node's stop error reaches the caller of CloseDaemon with its text unchanged.
  EXPECT_EQ(st.error().Message(), "failed to remove route 10.1.0.0/16");
}

TEST_F(RegistryTest, ArchiveKeepsTheLatest128) {
  std::vector<uint64_t> handles;
  // One daemon more than kMaxClosedStatuses: closing the 129th pushes out handle 1, and handle 2,
  // at handles[1], becomes the oldest one kept.
  for (int i = 0; i < 129; i++) {
    auto h = reg.NewDaemonFromConfig(config::NewConfig());
    ASSERT_TRUE(h);
    ASSERT_TRUE(reg.CloseDaemon(*h));
    handles.push_back(*h);
  }
  EXPECT_FALSE(reg.GetClosedRuntimeStatus(handles.front()));
  // Once its status is dropped, a handle gets the same answer as one that was never given out;
  // closing again succeeds just as long as the status is archived.
  EXPECT_EQ(reg.CloseDaemon(handles.front()).error().Message(), "daemon handle 1 not found");
  EXPECT_TRUE(reg.GetClosedRuntimeStatus(handles[1]));
  EXPECT_TRUE(reg.CloseDaemon(handles.back()));
}

TEST_F(RegistryTest, OptionsWay) {
  const std::string path = dir.path + "/config/node.yaml";
  // A missing file is the defaults with a key pair kept in the state folder; the file is not
  // written (nor its folder made).
  auto refused = reg.NewDaemonWithOptions("node.yaml", "info", "stdout_only", "", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "keep_alive_without_peers=false is not allowed with zero configured peers");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/config"));

  // The node itself as its only peer still counts as none.
  auto loaded = reg.LoadConfigFile("node.yaml");
  // The refused creation above and this load use the same file name, so both get the key kept for
  // it, and the ID computed from the record is the one the node will have in the creations below.
  ASSERT_TRUE(loaded) << loaded.error().Message();
  config::Manager mgr;
  ASSERT_TRUE(mgr.LoadFromConfig(&*loaded));
  YAML::Node doc;
  YAML::Node self;
  self["id"] = mgr.GetNodeID();
  doc["peers"].push_back(self);
  // Made only now, because the check above needs the folder to be absent.
  std::filesystem::create_directories(dir.path + "/config");
  std::ofstream(path) << YAML::Dump(doc);
  // The file now lists one peer, but it is the node itself, so the count is still 0 and
  // keep_alive=false is refused again.
  EXPECT_FALSE(reg.NewDaemonWithOptions(path, "info", "stdout_only", "", false));

  // The kind is matched with its case: "File" is not "file".
  EXPECT_EQ(reg.NewDaemonWithOptions(path, "info", "File", "", true).error().Message(),
            "invalid log_mode.kind \"File\"");
  EXPECT_TRUE(reg.NewDaemonWithOptions(path, "loud", "stdout_only", "", true).error().Message().starts_with("invalid log level"));

  YAML::Node other;
  other["id"] = "peer-a";
  // Two peers are listed now, the node itself and peer-a, which makes a count of 1. That is enough
  // for keep_alive=false, and the state below shows 1 where NewDaemon would show -1.
  doc["peers"].push_back(other);
  std::ofstream(path) << YAML::Dump(doc);
  auto h = reg.NewDaemonWithOptions(path, "debug", "file", "v2adiza.log", false);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(State(*h), (RuntimeStatus{"running_connecting", 1, 0, std::nullopt}));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/logs/v2adiza.log")) << "a relative log file lies in the log folder";

  std::filesystem::create_directories(dir.path + "/config/sub");
  // A folder in place of the file is an error. Were it taken for a missing file, the defaults
  // would be used and the creation would succeed.
  auto unusable = reg.NewDaemonWithOptions("sub", "info", "file", "v2adiza.log", true);
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Message(), "failed to load config from sub: failed to read config file: open " + dir.path +
                                            "/config/sub: invalid argument");
}

// A configuration file without a key keeps the node's identity in the state folder, never in
// the file: the file stays byte for byte, the key file is the owner's only, and every load
// gives the same node.
TEST_F(RegistryTest, GeneratedKeysGoToTheStateFolder) {
  std::filesystem::create_directories(dir.path + "/config");
  // No private key in the text, so the load has to supply one.
  const std::string text = "tun:\n  address: 10.7.0.1/24\n";
  testsupport::WriteAll(dir.path + "/config/node.yaml", text);
  auto first = reg.LoadConfigFile("node.yaml");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(testsupport::ReadAll(dir.path + "/config/node.yaml"), text);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path + "/state/keys/node.yaml.key").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/state/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The absolute spelling of the same file must lead to the same key file as the relative one; a
  // key per spelling would give one node two identities.
  auto again = reg.LoadConfigFile(dir.path + "/config/node.yaml");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PrivateKey, first->PrivateKey);
  EXPECT_FALSE(first->PrivateKey.empty());
  // Adding the key leaves the settings read from the file in place.
  EXPECT_EQ(first->TUN.Address, "10.7.0.1/24");
}

// A path a caller names reaches nothing outside the program's folders: not by an absolute
// path, "..", a symbolic link or a missing folder. Nothing outside is read, written or made.
TEST_F(RegistryTest, PathsStayInTheirFolders) {
  // A sibling of the config and logs folders, so "../secret" leads to it from either.
  const std::string secret = dir.path + "/secret";
  std::filesystem::create_directories(secret);
  std::filesystem::create_directories(dir.path + "/config");
  std::filesystem::create_directories(dir.path + "/logs");
  const std::string shadow = "root:$6$salt$hash:19000:0:99999:7:::\n";
  testsupport::WriteAll(secret + "/shadow", shadow);
  // The link's own name lies inside the config folder, so comparing the text of the path is not
  // enough; the link has to be resolved to see where it leads.
  std::filesystem::create_symlink(secret + "/shadow", dir.path + "/config/link.yaml");
  std::filesystem::create_symlink(secret, dir.path + "/logs/out");

  // The creations are stored as functions and run in the loop below. The messages quote the path
  // as the caller wrote it, not the resolved one, followed by the folder it should lie in.
  const struct {
    std::string name;
    std::function<base::Result<uint64_t>()> create;
    std::string message;
  } cases[] = {
      {"absolute config", [&] { return reg.NewDaemon(secret + "/shadow"); },
       "config_path \"" + secret + "/shadow\" is outside the folder \"" + dir.path + "/config\""},
      {"config by ..", [&] { return reg.NewDaemon("../secret/shadow"); },
       "config_path \"../secret/shadow\" is outside the folder \"" + dir.path + "/config\""},
      {"config through a link", [&] { return reg.NewDaemon("link.yaml"); },
       "config_path \"link.yaml\" is outside the folder \"" + dir.path + "/config\""},
      {"missing config outside", [&] { return reg.NewDaemonWithOptions(secret + "/new/node.yaml", "info", "stdout_only", "", true); },
       "config_path \"" + secret + "/new/node.yaml\" is outside the folder \"" + dir.path + "/config\""},
      {"the folder itself", [&] { return reg.NewDaemon("."); },
       "config_path \".\" is outside the folder \"" + dir.path + "/config\""},
      {"log mode absolute", [&] { return reg.NewDaemonWithOptions("node.yaml", "info", "file", secret + "/v.log", true); },
       "log file \"" + secret + "/v.log\" is outside the folder \"" + dir.path + "/logs\""},
      {"log mode by ..", [&] { return reg.NewDaemonWithOptions("node.yaml", "info", "file", "../secret/new/v.log", true); },
       "log file \"../secret/new/v.log\" is outside the folder \"" + dir.path + "/logs\""},
      {"log mode through a link", [&] { return reg.NewDaemonWithOptions("node.yaml", "info", "file", "out/v.log", true); },
       "log file \"out/v.log\" is outside the folder \"" + dir.path + "/logs\""},
      {"record's log file", [&] {
         auto cfg = config::NewConfig();
         // Blanks and capitals do not hide a file output: " FILE " still counts as one, so the
         // path is still confined.
         cfg.Log.Outputs = {"stdout", " FILE "};
         cfg.Log.FilePath = secret + "/z.log";
         return reg.NewDaemonFromConfig(cfg);
       }, "log file \"" + secret + "/z.log\" is outside the folder \"" + dir.path + "/logs\""},
  };
  for (const auto& c : cases) {
    auto h = c.create();
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(h.error().Is(ErrOutsideFolder)) << c.name;
    EXPECT_EQ(h.error().Message(), c.message) << c.name;
  }
  EXPECT_EQ(testsupport::ReadAll(secret + "/shadow"), shadow);
  std::vector<std::string> left;
  // Listing the folder also catches things newly made, such as the "new" folder that two of the
  // cases name.
  for (const auto& e : std::filesystem::directory_iterator(secret)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"shadow"});
  // The refusals come before a node is asked for, so the factory has not run.
  EXPECT_TRUE(nodes.empty());

  // Inside the folders: a record's relative log file and a nested one are written there.
  auto cfg = config::NewConfig();
  cfg.Log.Outputs = {"file"};
  cfg.Log.FilePath = "nodes/a.log";
  ASSERT_TRUE(reg.NewDaemonFromConfig(cfg));
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/logs/nodes/a.log"));
}

// A signal ends the process-wide signal context for good, so it runs in a child process.
TEST(RegistrySignal, SignalledDaemonsLeaveTheRegistryWithTheirError) {
  // In this style the child starts the test program afresh and does not fork from the running one,
  // so no threads or locks of earlier tests are carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    std::vector<std::shared_ptr<TestNode>> nodes{std::make_shared<TestNode>(), std::make_shared<TestNode>()};
    nodes[1]->stop_error = "failed to close TUN";
    size_t next = 0;
    // Nodes are handed out in order, so `b` gets the one whose stop fails.
    ScopedNodeFactory f{[&] { return nodes[next++]; }};
    Registry reg{Folders{"/nonexistent", "/nonexistent", "/nonexistent"}};
    auto a = reg.NewDaemonFromConfig(config::NewConfig());
    auto b = reg.NewDaemonFromConfig(config::NewConfig());
    // The watch has to run before the signal is raised, or SIGTERM would simply kill the child.
    // The exit codes 10 to 14 tell which step failed.
    if (!a || !b || !v2adiza::StartSignalWatch()) std::exit(10);
    std::raise(SIGTERM);
    if (!reg.WaitAllStopped(std::chrono::seconds(30))) std::exit(11);
    // Nobody called CloseDaemon, so the error the daemon ended with is kept as the last error: the
    // cancellation for `a`, and for `b` the failure of its stop.
    if (*reg.GetClosedRuntimeStatus(*a) != RuntimeStatus{"stopped", 0, 0, "context canceled"}) std::exit(12);
    if (*reg.GetClosedRuntimeStatus(*b) != RuntimeStatus{"stopped", 0, 0, "failed to close TUN"}) std::exit(13);
    if (!reg.CloseDaemon(*a)) std::exit(14);
    v2adiza::StopSignalWatch();
    // std::exit does not unwind the stack, so the destructors of the registry and the factory
    // above do not run.
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vendral::subprocess
