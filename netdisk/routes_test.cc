// Every route and refusal over real HTTP, the access control and the guards.
#include <filesystem>

#include "netdisk/disk_fixture.h"

namespace netdisk {
namespace {

using nlohmann::json;
using testing::DiskTest;

// Every key of `want` is in `got` with the same value.
::testing::AssertionResult Has(const json& got, const json& want) {
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (!got.is_object() || !got.contains(it.key()) || got[it.key()] != it.value())
      return ::testing::AssertionFailure() << "want " << it.key() << "=" << it.value().dump() << " in " << got.dump();
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  std::string method, target, body;
  int status;
  json want;
};

class Routes : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    Put("docs/a.txt", "aaa");
    Put("docs/b.txt", "bbbbb");
    Put("report.txt", "r");
    std::filesystem::create_directories(Files("Reports"));
  }
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = Do(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
      if (!c.want.is_null()) {
        EXPECT_TRUE(Has(r.json, c.want)) << c.method << " " << c.target << " " << c.body;
      }
      // The page reads every reply cross-origin: the CORS headers are on all of them.
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Private-Network"), "true") << c.method << " " << c.target;
    }
  }
};

TEST_F(Routes, TableOfRoutesAndRefusals) {
  const std::string unknown = "0123456789abcdef";
  Run({
      {"GET", "/api/health", "", 200, {{"status", "ok"}, {"dataDir", dir.path()}}},
      {"GET", "/api/files?path=", "", 200, {{"path", ""}}},
      {"GET", "/api/files?path=report.txt", "", 400, {{"error", "read dir: open report.txt: not a directory"}}},
      {"GET", "/api/files?path=missing", "", 404, {{"error", "not found"}}},
      {"GET", "/api/search", "", 400, {{"error", "query parameter q is required"}}},
      {"GET", "/api/search?q=%20REP%20&limit=0", "", 200, {{"q", "REP"}}},
      {"GET", "/api/file/meta?path=", "", 200, {{"name", "."}, {"isDir", true}}},
      {"GET", "/api/file/meta?path=docs/b.txt", "", 200, {{"name", "b.txt"}, {"size", 5}}},
      {"GET", "/api/file/meta?path=nope", "", 404, {{"error", "not found"}}},
      {"POST", "/api/mkdir?path=docs/CON", "", 400, {{"error", "invalid argument: invalid name \"CON\""}}},
      {"POST", "/api/mkdir?path=", "", 400, {{"error", "invalid argument: directory name is required"}}},
      {"POST", "/api/mkdir?path=new/deep", "", 200, {{"created", "new/deep"}}},
      {"POST", "/api/rename", "not json", 400, nullptr},
      {"POST", "/api/rename", R"({"from":5})", 400, nullptr},
      {"POST", "/api/rename", R"({"from":"docs/a.txt","to":"new/a.txt"})", 400,
       {{"error", "invalid argument: rename target must stay in the same directory, use move instead"}}},
      {"POST", "/api/rename", R"({"from":"","to":"x"})", 400,
       {{"error", "invalid argument: cannot rename the root directory"}}},
      {"POST", "/api/rename", R"({"from":"report.txt","to":"report.txt"})", 409, {{"error", "target already exists"}}},
      {"POST", "/api/rename", R"({"from":"docs/a.txt","to":"docs/b.txt"})", 409, {{"error", "target already exists"}}},
      {"POST", "/api/rename", R"({"from":"nope","to":"nope2"})", 404, {{"error", "not found"}}},
      {"POST", "/api/rename", R"({"from":"report.txt","to":"Report.txt"})", 200,
       {{"renamed", "report.txt"}, {"to", "Report.txt"}}},
      {"POST", "/api/move", R"({"from":"docs","to":"docs/sub"})", 400,
       {{"error", "invalid argument: cannot move a directory into itself"}}},
      {"POST", "/api/move", R"({"from":"docs","to":"DOCS\\sub"})", 400,
       {{"error", "invalid argument: cannot move a directory into itself"}}},
      {"POST", "/api/move", R"({"from":"","to":"a"})", 400, {{"error", "invalid argument: invalid move target"}}},
      {"POST", "/api/move", R"({"from":"nope","to":"z"})", 404, {{"error", "not found"}}},
      {"POST", "/api/move", R"({"from":"docs/b.txt","to":"x/y/b.txt"})", 200, {{"moved", "docs/b.txt"}, {"to", "x/y/b.txt"}}},
      {"POST", "/api/move", R"({"from":"Report.txt","to":"docs/a.txt"})", 409, {{"error", "target already exists"}}},
      {"DELETE", "/api/file?path=/", "", 400, {{"error", "invalid argument: cannot delete the root directory"}}},
      {"DELETE", "/api/file?path=nope", "", 404, {{"error", "not found"}}},
      {"POST", "/api/delete/batch", R"({"paths":["docs/a.txt","nope","x/y/b.txt"]})", 200,
       {{"deleted", {"docs/a.txt", "x/y/b.txt"}}, {"failed", {{{"path", "nope"}, {"error", "not found"}}}}}},
      {"POST", "/api/delete/batch", R"({"paths":[]})", 200, {{"deleted", json::array()}, {"failed", json::array()}}},
      {"POST", "/api/upload/init", R"({"name":"..","size":1})", 400, {{"error", "invalid argument: invalid file name"}}},
      {"POST", "/api/upload/init", R"({"name":"x","size":-1})", 400,
       {{"error", "invalid argument: size must not be negative"}}},
      {"POST", "/api/upload/init", R"({"name":"x","size":1,"chunkSize":67108865})", 400,
       {{"error", "chunkSize exceeds limit"}, {"limit", 67108864}}},
      {"POST", "/api/upload/init", R"({"name":"x","size":4398046511104,"chunkSize":4096})", 400,
       {{"error", "invalid task: too many chunks (1073741824), reduce size or increase chunkSize"}}},
      {"POST", "/api/upload/init", R"({"name":"x","dir":"CON","size":1})", 400,
       {{"error", "invalid argument: invalid name \"CON\""}}},
      {"POST", "/api/upload/init", R"({"name":"x","size":"1"})", 400, nullptr},
      {"POST", "/api/upload/init", R"({"name":"../x.txt","dir":"up","size":1,"chunkSize":67108864})", 200,
       {{"name", "x.txt"}, {"dir", "up"}, {"state", "queued"}, {"chunkSize", 67108864}, {"percent", 0}}},
      {"POST", "/api/upload/chunk?taskId=", "", 400, {{"error", "query parameter taskId is required"}}},
      {"POST", "/api/upload/chunk?taskId=" + unknown + "&index=0", "", 404, {{"error", "not found"}}},
      {"GET", "/api/upload/status?taskId=" + unknown, "", 404, {{"error", "not found"}}},
      {"POST", "/api/upload/complete?taskId=" + unknown, "", 404, {{"error", "not found"}}},
      {"DELETE", "/api/upload/abort", "", 400, {{"error", "query parameter taskId is required"}}},
      {"DELETE", "/api/upload/abort?taskId=" + unknown, "", 200, {{"aborted", unknown}}},
      {"POST", "/api/download/init", R"({"path":"Reports"})", 400, {{"error", "target is a directory"}}},
      {"POST", "/api/download/init", R"({"path":"nope"})", 404, {{"error", "not found"}}},
      {"POST", "/api/download/init", R"({"path":"Report.txt","chunkSize":67108865})", 400,
       {{"error", "chunkSize exceeds limit"}, {"limit", 67108864}}},
      {"GET", "/api/download/chunk?taskId=" + unknown + "&index=0", "", 404, {{"error", "not found"}}},
      {"POST", "/api/download/complete?taskId=" + unknown, "", 404, {{"error", "not found"}}},
      {"POST", "/api/tasks/" + unknown + "/resume", "", 404, {{"error", "not found"}}},
      {"POST", "/api/tasks/" + unknown + "/pause", "", 404, {{"error", "not found"}}},
      {"DELETE", "/api/tasks/" + unknown, "", 404, {{"error", "not found"}}},
      {"GET", "/api/records?action=delete&path=docs/", "", 200, nullptr},
      {"GET", "/api/trash", "", 200, nullptr},
      {"POST", "/api/trash/restore", "", 400, {{"error", "id is required"}}},
      {"POST", "/api/trash/restore", R"({"id":"a.b"})", 400, {{"error", "invalid argument"}}},
      {"POST", "/api/trash/restore", R"({"id":")" + std::string(33, 'a') + R"("})", 400, {{"error", "invalid argument"}}},
      {"POST", "/api/trash/restore", R"({"id":")" + unknown + R"("})", 404, {{"error", "not found"}}},
      {"DELETE", "/api/trash?id=a.b", "", 400, {{"error", "invalid argument"}}},
      {"DELETE", "/api/trash?id=" + unknown, "", 404, {{"error", "not found"}}},
      {"GET", "/api/permissions", "", 200,
       {{"shared", true}, {"allow", {{"upload", true}, {"download", true}, {"delete", true}, {"move", true}}}}},
      {"GET", "/api/tasks?kind=upload", "", 200, nullptr},
  });
  auto files = Do("GET", "/api/files?path=");
  std::vector<std::string> names;
  for (const auto& e : files.json["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Report.txt", "Reports", "docs", "new", "x"}));
  auto search = Do("GET", "/api/search?q=REP");
  ASSERT_EQ(search.json["matches"].size(), 2u);
  EXPECT_EQ(search.json["matches"][0]["name"], "Report.txt");
  auto recs = Do("GET", "/api/records?action=delete");
  EXPECT_EQ(recs.json["records"].size(), 2u);
  EXPECT_EQ(Do("GET", "/api/records?action=rename").json["records"][0]["path"], "Report.txt");
}

TEST_F(Routes, CORSOriginsAndPreflight) {
  const std::vector<std::pair<std::string, int>> origins = {
      {"http://localhost:5173", 200}, {"http://app.localhost", 200}, {"http://192.168.1.5:8080", 200},
      {"http://[fd00::1]", 200},      {"http://169.254.1.1", 200},   {"https://example.com", 403},
      {"null", 403},                  {"%%%", 403},
  };
  for (const auto& [origin, status] : origins) {
    auto r = Do("GET", "/api/files?path=nope", "", {{"Origin", origin}});
    EXPECT_EQ(r.status, status == 200 ? 404 : 403) << origin;
    if (status == 200) {
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, HEAD, OPTIONS");
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Headers"), "Content-Type, Content-Length, Authorization");
      EXPECT_EQ(r.raw.Header("Access-Control-Max-Age"), "86400");
    } else {
      EXPECT_TRUE(r.json.is_discarded()) << origin << ": " << r.body;
    }
  }
  auto pre = Do("OPTIONS", "/api/upload/chunk", "", {{"Origin", "http://localhost"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.raw.Header("Access-Control-Allow-Origin"), "http://localhost");
  auto none = Do("GET", "/api/health");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.raw.Header("Access-Control-Allow-Private-Network"), "true");
}

// Callers seen as remote (the local-caller test replaced): share switch, guards, LocalOnly.
TEST_F(Routes, RemoteCallersMeetTheShareSwitchAndGuards) {
  perm::SetLocalCallerTest([](std::string_view) { return false; });
  perm::SetShared(false);
  EXPECT_EQ(Do("OPTIONS", "/api/files").status, 204);
  auto denied = Do("GET", "/api/files?path=");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json, json({{"error", "access denied"}}));
  perm::SetShared(true);
  EXPECT_EQ(Do("GET", "/api/files?path=").status, 200);
  for (const char* t : {"/api/records", "/api/trash"}) EXPECT_EQ(Do("GET", t).json, json({{"error", "local only"}}));
  perm::SetAllowed("upload", false);
  auto up = Do("POST", "/api/mkdir?path=z");
  EXPECT_EQ(up.status, 403);
  EXPECT_EQ(up.json, json({{"error", "peer disabled this action: upload"}, {"action", "upload"}}));
  perm::SetAllowed("upload", true);
  EXPECT_EQ(Do("POST", "/api/mkdir?path=z").status, 200);
  // Loopback again: sharing off changes nothing for the owner.
  perm::SetLocalCallerTest(nullptr);
  perm::SetShared(false);
  auto p = Do("GET", "/api/permissions");
  EXPECT_TRUE(Has(p.json, {{"shared", false}}));
  EXPECT_EQ(Do("GET", "/api/trash").status, 200);
  perm::SetShared(true);
}

TEST_F(Routes, TrashRoundTripAndPaging) {
  auto del = Do("DELETE", "/api/file?path=docs");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["deleted"], "docs");
  auto list = Do("GET", "/api/trash");
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_TRUE(Has(list.json["items"][0], {{"path", "docs"}, {"isDir", true}, {"size", 8}, {"ip", "127.0.0.1"}}));
  const std::string id = del.json["trashId"];
  std::filesystem::create_directories(Files("docs"));
  EXPECT_EQ(Do("POST", "/api/trash/restore", json{{"id", id}}.dump()).status, 409);
  std::filesystem::remove(Files("docs"));
  auto restored = Do("POST", "/api/trash/restore", json{{"id", id}}.dump());
  EXPECT_EQ(restored.json, json({{"restored", "docs"}}));
  EXPECT_EQ(vendral::testsupport::ReadAll(Files("docs/b.txt")), "bbbbb");
  for (int i = 0; i < 60; ++i) {
    Put("t" + std::to_string(i), "x");
    ASSERT_EQ(Do("DELETE", "/api/file?path=t" + std::to_string(i)).status, 200);
  }
  auto p1 = Do("GET", "/api/trash");
  EXPECT_EQ(p1.json["items"].size(), 50u);
  std::string cursor = p1.json["nextBefore"];
  ASSERT_FALSE(cursor.empty());
  auto p2 = Do("GET", "/api/trash?before=" + base::QueryEscape(cursor));
  EXPECT_EQ(p2.json["items"].size(), 10u);
  EXPECT_EQ(p2.json["nextBefore"], "");
  EXPECT_EQ(Do("DELETE", "/api/trash").json, json({{"purged", 60}}));
  auto recs = Do("GET", "/api/records?action=purge&limit=500");
  EXPECT_EQ(recs.json["records"].size(), 60u);
  EXPECT_EQ(Do("GET", "/api/records?action=restore").json["records"][0]["size"], 8);
}

// A clean-up pass on the injected clock purges what is older than 30 days.
TEST_F(Routes, CleanUpPassOnAFakeClock) {
  server.reset();
  base::FakeClock clock;
  MountOptions m;
  m.clock = &clock;
  Start(m);
  ASSERT_EQ(Do("DELETE", "/api/file?path=report.txt").status, 200);
  clock.Advance(std::chrono::hours(24 * 29));
  ASSERT_EQ(Do("DELETE", "/api/file?path=docs").status, 200);
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  clock.Advance(std::chrono::hours(24 * 2));
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
  auto items = Do("GET", "/api/trash").json["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["path"], "docs");
  server.reset();  // before the clock it sleeps on goes
}

}  // namespace
}  // namespace netdisk
