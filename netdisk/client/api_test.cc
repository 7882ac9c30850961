#include "netdisk/client/api.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netdisk/client/records.h"
#include "tests/support/files.h"

namespace netdisk::client {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::TempDir;

TEST(Base, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:18090", "http://127.0.0.1:18090"},
      {" 127.0.0.1:18090/ ", "http://127.0.0.1:18090/"},  // no scheme: the slash stays
      {"http://10.0.0.2:18090/", "http://10.0.0.2:18090"},
      {"https://disk.example//", "https://disk.example"},
      {"http://h:1", "http://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBase(c.in), c.want) << c.in;
}

TEST(Error, MatchesSentinelsOnlyFor409WithTheirStates) {
  struct Case {
    int status;
    const char* state;
    bool changed, inactive;
  } cases[] = {
      {409, "gone", true, false},   {409, "paused", false, true}, {409, "queued", false, true},
      {409, "active", false, false}, {409, "", false, false},      {400, "paused", false, false},
      {404, "gone", false, false},
  };
  for (const auto& c : cases) {
    Error e{.status = c.status, .message = "m", .action = "", .state = c.state, .missing = {}};
    EXPECT_EQ(e.Matches(ErrSourceChanged), c.changed) << c.status << c.state;
    EXPECT_EQ(e.Matches(ErrTaskInactive), c.inactive) << c.status << c.state;
    EXPECT_EQ(e.AsBase().Is(ErrSourceChanged), c.changed);
    EXPECT_EQ(e.AsBase().Is(ErrTaskInactive), c.inactive);
    EXPECT_EQ(e.AsBase().Message(), "netdisk client: m (HTTP " + std::to_string(c.status) + ")");
  }
  EXPECT_EQ(Error({.status = 409, .message = "x", .action = "", .state = "", .missing = {}}).ToJSON().dump(), R"({"status":409,"message":"x"})");
  EXPECT_EQ(Error({.status = 409, .message = "x", .action = "", .state = "gone", .missing = {1, 2}}).ToJSON().dump(),
            R"({"status":409,"message":"x","state":"gone","missing":[1,2]})");
}

class ConfigHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(ConfigHome, LocalRecordsAreJSONLinesWithOptionalKeysLeftOut) {
  const auto start = std::chrono::system_clock::now();
  EXPECT_EQ(*LocalRecordsFile(), dir_ / "netdisk/records.jsonl");
  EXPECT_EQ(WriteLocalRecord(LocalRecord{}).error().Message(), "netdisk client: local record needs an action");
  ASSERT_TRUE(WriteLocalRecord({.action = "upload", .path = "a/b.txt", .peer = "127.0.0.1:1", .task = "t1", .size = 5, .err = ""}));
  ASSERT_TRUE(WriteLocalRecord({.action = "download", .path = "c", .peer = "p", .task = "", .size = 0, .err = ""}));
  std::string all = ReadAll(dir_ / "netdisk/records.jsonl");
  auto nl = all.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto first = nlohmann::json::parse(all.substr(0, nl));
  auto second = nlohmann::json::parse(all.substr(nl + 1));
  EXPECT_EQ(first["task"], "t1");
  EXPECT_EQ(first["size"], 5);
  // Stamped with the time of writing (whole seconds in the text).
  for (const auto& rec : {first, second}) {
    auto ts = names::ParseTime(rec["ts"].get<std::string>());
    ASSERT_TRUE(ts) << rec.dump();
    EXPECT_GE(*ts, std::chrono::floor<std::chrono::seconds>(start)) << rec.dump();
    EXPECT_LE(*ts, std::chrono::system_clock::now()) << rec.dump();
  }
  EXPECT_FALSE(second.contains("task"));
  EXPECT_FALSE(second.contains("size"));
  EXPECT_FALSE(second.contains("err"));
  EXPECT_EQ(all.back(), '\n');
}

}  // namespace
}  // namespace netdisk::client
