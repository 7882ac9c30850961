/*
 * Checks the start-up log mode and the node's own logging in the order a host uses them: set the
 * override, initialize with the node's section, clear the override. Results are judged by where
 * lines end up, in a file, at the callback sink or on standard error. The logger, override and
 * sink outlast a single call, so each step depends on the ones before it.
 */
#include "p2p-vendral/logger/setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "p2p-vendral/logger/logger_test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vendral::logger {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;

using SetupTest = testing::LoggerFixture;

TEST_F(SetupTest, LogModes) {
  struct Case {
    std::string kind;
    std::vector<std::string> outputs;
    std::string file, err;
  };
  // The same path is passed in every row, but "stdout_only" ignores it and keeps the default file
  // name. Kinds match exactly, so "File" is refused.
  for (const Case& tc : {Case{"file", {"file"}, "/var/log/x.log", ""}, Case{"stdout_only", {"stdout"}, "z2evev.log", ""},
                         Case{"File", {}, "", "invalid log_mode.kind \"File\""},
                         Case{"", {}, "", "invalid log_mode.kind \"\""}}) {
    auto cfg = LogModeConfig("debug", tc.kind, "/var/log/x.log");
    if (!tc.err.empty()) {
      ASSERT_FALSE(cfg.has_value()) << tc.kind;
      EXPECT_EQ(cfg.error().What(), tc.err);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << tc.kind;
    EXPECT_EQ(cfg->Level, "debug");
    EXPECT_EQ(cfg->Outputs, tc.outputs);
    EXPECT_EQ(cfg->FilePath, tc.file);
    EXPECT_EQ(cfg->MaxSize, 100);
  }
}

TEST_F(SetupTest, ALogModeWinsOverTheNodesSectionUntilCleared) {
  std::string mode_file = (dir_ / "mode/daemon.log").string();
  ASSERT_TRUE(BeginStartupLogMode("debug", "file", mode_file));

  config::LogConfig section = DefaultConfig();
  // The section would discard everything and drops what is below error. A debug line that reaches
  // the mode's file therefore proves that the override won.
  section.Level = "error";
  section.Outputs = {"discard"};
  std::vector<std::string> seen;
  // The sink refers to the local `seen`; the set-up further down, given no sink, detaches it.
  ASSERT_TRUE(InitDaemonLogging(section, "NODE", [&](const CallbackRecord& r) { seen.push_back(r.Message); }));
  NewLogger("ctrl").Debug("built");
  EXPECT_NE(ReadFile(mode_file).find("built"), std::string::npos);
  EXPECT_EQ(seen, std::vector<std::string>{"built"});
  ClearStartupLogOverride();

  // No sink given: the previous one is cleared. No override: the section holds.
  ASSERT_TRUE(InitDaemonLogging(section, "NODE"));
  NewLogger("ctrl").Warn("dropped");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(ReadFile(mode_file).find("dropped"), std::string::npos);

  section.Outputs = {"syslog"};
  auto st = InitDaemonLogging(section, "NODE");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "failed to initialize logger: unsupported output: syslog");
}

TEST_F(SetupTest, AFailedLogModeLeavesNoOverride) {
  // The kind is valid, so the failure comes from Init, after the override was already stored.
  auto st = BeginStartupLogMode("loud", "stdout_only", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "invalid log level: unknown level: loud");
  config::LogConfig section = DefaultConfig();
  section.Outputs = {"file"};
  section.FilePath = (dir_ / "own.log").string();
  // Had the "stdout_only" override survived the failure, this line's output would go to standard
  // output and the section's file would lack it.
  ASSERT_TRUE(InitDaemonLogging(section, ""));
  NewLogger("x").Info("own file");
  EXPECT_NE(ReadFile(section.FilePath).find("own file"), std::string::npos);
}

TEST_F(SetupTest, TheNodeIDBecomesAPushLabel) {
  config::LogConfig section = DefaultConfig();
  section.Outputs = {"discard"};
  section.Loki.Enabled = true;
  section.Loki.URL = "http://127.0.0.1:1";  // never reached: the logger is replaced at once
  section.Loki.NodeID = "from-file";
  std::string caught = (dir_ / "stderr.txt").string();
  // The start line goes to standard error, so the descriptor itself is pointed at a file for the
  // length of one call. It is restored before the result is asserted, since a failed assertion
  // leaves the test early.
  int saved = ::dup(STDERR_FILENO);
  int fd = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
  ::close(fd);
  auto st = InitDaemonLogging(section, "NODE-7");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(st.has_value());
  // The node ID argument replaced "from-file" from the section.
  EXPECT_EQ(ReadFile(caught), "loki: url=http://127.0.0.1:1, labels=map[app:z2evev node_id:NODE-7]\n");
}

}  // namespace
}  // namespace vendral::logger
