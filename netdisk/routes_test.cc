// Every route and refusal over real HTTP, the access control and the guards.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "netdisk/disk_fixture.h"
#include "netdisk/internal/api/room.h"
#include "tests/support/small_fs.h"
#include "tests/support/netns.h"

namespace netdisk {
namespace {

using nlohmann::json;
using testing::DiskTest;

// Every key of `want` is in `got` with the same value.
::testing::AssertionResult Has(const json& got, const json& want) {
  // Keys in `got` that `want` lacks are ignored, but a nested value must match whole. The type and
  // presence tests come first because indexing a const json by a missing key is undefined.
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (!got.is_object() || !got.contains(it.key()) || got[it.key()] != it.value())
      return ::testing::AssertionFailure() << "want " << it.key() << "=" << it.value().dump() << " in " << got.dump();
  }
  return ::testing::AssertionSuccess();
}

// One request and its expected reply. A null `want` leaves the body unchecked, for replies whose
// text or contents are not fixed here.
struct Case {
  std::string method, target, body;
  int status;
  json want;
};

// `report.txt` and `Reports` differ in case and kind but share a prefix, which the search and the
// sort order below rely on.
class Routes : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    Put("docs/a.txt", "aaa");
    Put("docs/b.txt", "bbbbb");
    Put("report.txt", "r");
    std::filesystem::create_directories(Files("Reports"));
  }
  // Sends the cases in order to one server, so a case sees what the earlier ones changed. A failed
  // expectation does not stop the run, and its message names the request.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = Do(c.method, c.target, c.body, {{"Origin", kPageOrigin}});
      EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << r.body;
      if (!c.want.is_null()) {
        EXPECT_TRUE(Has(r.json, c.want)) << c.method << " " << c.target << " " << c.body;
      }
      // The page reads every reply cross-origin: the CORS headers are on all of them.
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Origin"), kPageOrigin) << c.method << " " << c.target;
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Private-Network"), "true") << c.method << " " << c.target;
    }
  }
};

// The order of rows matters. `report.txt` becomes `Report.txt`, `docs/b.txt` moves to `x/y/b.txt`,
// and the batch then deletes that file and `docs/a.txt`; rows after each step use the new names,
// and the checks below the table count on the final state.
TEST_F(Routes, TableOfRoutesAndRefusals) {
  const std::string unknown = "0123456789abcdef";
  // Limits are tried at their edges: a chunkSize of 67108864 is taken and 67108865 refused. A size
  // of 4398046511104 in chunks of 4096 makes 1073741824 chunks, which is too many. Moving `docs`
  // into `DOCS\sub` counts as moving it into itself, so that check ignores case and takes a
  // backslash as a separator. A malformed trash id gets 400, a well-formed unknown one 404.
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
  // Names sort by byte value with files and folders mixed: capitals come before small letters, and
  // `Report.txt` before `Reports` because '.' is below 's'. `docs` and `x` are still listed though
  // their files are gone, as deleting a file leaves its folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Report.txt", "Reports", "docs", "new", "x"}));
  auto search = Do("GET", "/api/search?q=REP");
  // The upper-case query finds both `Report.txt` and `Reports`.
  ASSERT_EQ(search.json["matches"].size(), 2u);
  EXPECT_EQ(search.json["matches"][0]["name"], "Report.txt");
  auto recs = Do("GET", "/api/records?action=delete");
  // The two files the batch deleted. The refused deletes of the root and of `nope` left no record.
  EXPECT_EQ(recs.json["records"].size(), 2u);
  // A rename is recorded under the new name.
  EXPECT_EQ(Do("GET", "/api/records?action=rename").json["records"][0]["path"], "Report.txt");
}

// Only the client's own page is served cross-origin; any other page, a page that reaches the
// disk under a name of its own (its DNS rebound to this machine) and a cross-site embed get the
// disk's JSON refusal and no CORS header, preflights included.
TEST_F(Routes, OnlyTheClientsPageCallsCrossOrigin) {
  // Hides the outer Case within this test. A null `error` means the body is not checked, as for
  // the 204 preflight.
  struct Case {
    const char* method;
    base::HttpHeaders headers;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", {{"Origin", kPageOrigin}}, 404, "not found"},
      {"OPTIONS", {{"Origin", kPageOrigin}, {"Access-Control-Request-Method", "DELETE"}}, 204, nullptr},
      {"GET", {}, 404, "not found"},
      {"GET", {{"Host", "localhost:18090"}}, 404, "not found"},
      {"GET", {{"Origin", "http://192.168.1.50"}}, 403, "origin not allowed"},
      {"DELETE", {{"Origin", "http://10.1.2.9:8080"}}, 403, "origin not allowed"},
      {"OPTIONS", {{"Origin", "http://192.168.1.50"}, {"Access-Control-Request-Method", "DELETE"}}, 403, "origin not allowed"},
      {"GET", {{"Origin", "http://localhost:5173"}}, 403, "origin not allowed"},
      {"GET", {{"Origin", "null"}}, 403, "origin not allowed"},
      {"GET", {{"Host", "rebound.example.com:18090"}}, 403, "host not allowed"},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403, "origin not allowed"},
      {"GET", {{"Sec-Fetch-Site", "none"}}, 404, "not found"},
  };
  // The path does not exist, so a request that is let through ends in the route's own 404, which
  // cannot be mistaken for the 403 of a refusal.
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + (c.headers.empty() ? "" : c.headers[0].second);
    auto r = Do(c.method, "/api/files?path=nope", "", c.headers);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    // Compared whole, not with Has: a refusal carries nothing besides its error.
    if (c.error) EXPECT_EQ(r.json, json({{"error", c.error}})) << what;
    // Only the first header is looked at, so a row must put its Origin first. The CORS headers are
    // expected on the page's replies whatever their status, and a missing header reads as an empty
    // string.
    const bool page = !c.headers.empty() && c.headers[0].second == kPageOrigin;
    EXPECT_EQ(r.raw.Header("Access-Control-Allow-Origin"), page ? kPageOrigin : "") << what;
    EXPECT_EQ(r.raw.Header("Access-Control-Allow-Private-Network"), page ? "true" : "") << what;
    if (page) {
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, HEAD, OPTIONS");
      EXPECT_EQ(r.raw.Header("Access-Control-Allow-Headers"), "Content-Type, Content-Length, Authorization");
      EXPECT_EQ(r.raw.Header("Access-Control-Max-Age"), "86400");
    }
  }
  // A refused page deletes nothing; the origin a test serves its page from can be added.
  Put("keep.txt", "k");
  EXPECT_EQ(Do("DELETE", "/api/file?path=keep.txt", "", {{"Origin", "http://192.168.1.50"}}).status, 403);
  EXPECT_TRUE(std::filesystem::exists(Files("keep.txt")));
  // The running server goes before a second one is started on the same data folder with one more
  // page origin.
  server.reset();
  MountOptions m;
  m.page_origins.push_back("http://127.0.0.1:5173");
  Start(m);
  EXPECT_EQ(Do("GET", "/api/health", "", {{"Origin", "http://127.0.0.1:5173"}}).raw.Header("Access-Control-Allow-Origin"),
            "http://127.0.0.1:5173");
}

// Another user of this machine reaches the loopback as the owner does; the kernel tells them
// apart. Their requests are refused whole and touch nothing; the data folder is the owner's.
TEST_F(Routes, AnotherLocalUserIsRefused) {
  // Only root can switch to another user id, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
  Put("secret.txt", "s");
  ASSERT_EQ(Do("DELETE", "/api/file?path=report.txt").status, 200);  // a record to read
  const std::string port = std::to_string(server->Port());
  // The first pair's type is spelled out because it fixes the element type of the list; the braces
  // after it could not be deduced alone. The targets cover records, a delete, a read and the S3
  // face.
  for (auto [method, target] : {std::pair{"GET", "/api/records"}, {"DELETE", "/api/file?path=secret.txt"},
                                {"GET", "/api/file/meta?path=secret.txt"}, {"GET", "/s3/files/secret.txt"}}) {
    // setpriv changes the user and group and drops the extra groups before curl runs, so the
    // connection belongs to uid 65534. curl's `-w` adds the status on a line of its own after the
    // body.
    auto out = vendral::testsupport::Output({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s",
                                             "-X", method, "-w", "\n%{http_code}", "http://127.0.0.1:" + port + target});
    // The whole output is compared, so the body holds the refusal and nothing of the file or the
    // records.
    EXPECT_EQ(out, std::string(R"({"error":"access denied"})") + "\n403") << method << " " << target;
  }
  // The refused DELETE left the file and its contents alone.
  EXPECT_EQ(vendral::testsupport::ReadAll(Files("secret.txt")), "s");
  // The owner, on the same loopback, is served; the data folder is private to it.
  EXPECT_EQ(Do("GET", "/api/records").status, 200);
  for (const char* sub : {"", "/files", "/tasks", "/uploads", "/records", "/trash"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() + sub).c_str(), &st), 0) << sub;
    // The mask keeps the permission bits and drops the file type. 0700 gives the owner full access
    // and group and others none.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

// A request from the loopback address `src` (a member when the test's owner is 127.0.0.1):
// the reply's status and JSON body.
std::pair<int, json> From(const std::string& src, int port, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  std::vector<std::string> argv = {"curl", "-s", "--interface", src, "-X", method, "-w", "\n%{http_code}",
                                   "-H", "Content-Type: application/json"};
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  const std::string out = vendral::testsupport::Output(argv);
  // The last newline is the one `-w` put in, so newlines within the body do no harm.
  const size_t nl = out.rfind('\n');
  // No output at all, as when curl cannot be run, gives status 0, which no expected status equals.
  if (nl == std::string::npos) return {0, json()};
  // With exceptions off, a body that is not JSON, an empty one included, gives a discarded value
  // instead of throwing, so the caller can still check the status.
  return {std::atoi(out.c_str() + nl + 1), json::parse(out.substr(0, nl), nullptr, false)};
}

bool IsOwnerAddr(std::string_view addr) { return perm::RemoteHost(addr) == "127.0.0.1"; }

// Sorted, so that comparing two lists does not depend on the order in which the server lists the
// tasks.
std::vector<std::string> TaskIds(const json& reply) {
  std::vector<std::string> ids;
  for (const auto& t : reply["tasks"]) ids.push_back(t["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A member lists and steers its own transfers only; another's are not there for it. The owner
// sees and steers them all.
TEST_F(Routes, MembersSeeAndSteerOnlyTheirOwnTransfers) {
  // The replacement stays until it is set back, hence the nullptr at the end of the test.
  perm::SetLocalCallerTest(&IsOwnerAddr);
  const int port = server->Port();
  const std::string init = R"({"name":"m.bin","size":10,"chunkSize":4})";
  // `mine` and `down` are the owner's, an upload and a download; `theirs` is the member's upload,
  // started with the same body as `mine`.
  const std::string mine = Do("POST", "/api/upload/init", init).json["taskId"];
  const std::string down = Do("POST", "/api/download/init", R"({"path":"report.txt"})").json["taskId"];
  auto [st, theirs] = From("127.0.0.2", port, "POST", "/api/upload/init", init);
  ASSERT_EQ(st, 200) << theirs.dump();
  const std::string id = theirs["taskId"];
  EXPECT_EQ(TaskIds(From("127.0.0.2", port, "GET", "/api/tasks").second), std::vector<std::string>{id});
  auto all = std::vector<std::string>{mine, down, id};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(TaskIds(Do("GET", "/api/tasks").json), all);
  // Both ids go to every route, so the upload routes also get a download's id and the reverse.
  // Each request must end in the same plain "not found".
  for (const auto& other : {mine, down}) {
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"DELETE", "/api/tasks/" + other},
             {"POST", "/api/tasks/" + other + "/pause"},
             {"POST", "/api/tasks/" + other + "/resume"},
             {"GET", "/api/upload/status?taskId=" + other},
             {"DELETE", "/api/upload/abort?taskId=" + other},
             {"POST", "/api/upload/chunk?taskId=" + other + "&index=0"},
             {"POST", "/api/upload/complete?taskId=" + other},
             {"GET", "/api/download/chunk?taskId=" + other + "&index=0"},
             {"POST", "/api/download/complete?taskId=" + other},
         }) {
      auto [code, reply] = From("127.0.0.2", port, method, target);
      EXPECT_EQ(code, 404) << method << " " << target;
      EXPECT_EQ(reply, json({{"error", "not found"}})) << method << " " << target;
    }
  }
  // None of the refused calls cancelled or finished a task: the owner still sees the same three.
  EXPECT_EQ(TaskIds(Do("GET", "/api/tasks").json), all);
  EXPECT_EQ(Do("GET", "/api/tasks/" + mine).status, 404);  // no such route; the tasks stay as they were
  EXPECT_EQ(From("127.0.0.2", port, "POST", "/api/tasks/" + id + "/resume").first, 200);
  // The owner pauses the member's task, and the member can still cancel it while it is paused.
  EXPECT_EQ(Do("POST", "/api/tasks/" + id + "/pause").json["task"]["state"], "paused");
  EXPECT_EQ(From("127.0.0.2", port, "DELETE", "/api/tasks/" + id).second, json({{"canceled", id}}));
  perm::SetLocalCallerTest(nullptr);
}

// A member holds at most so many transfers of each kind at once; other members and the owner
// are not held up, and one cancelled makes room again.
TEST_F(Routes, PendingTransfersPerMemberAreCapped) {
  perm::SetLocalCallerTest(&IsOwnerAddr);
  const int port = server->Port();
  const std::pair<std::string, std::string> kinds[] = {{"upload", R"({"name":"p","size":1})"},
                                                       {"download", R"({"path":"report.txt"})"}};
  // The uploads are still at their cap when the downloads start, so the second round also shows
  // that each kind is counted by itself.
  for (const auto& [kind, body] : kinds) {
    const std::string init = "/api/" + kind + "/init";
    // One curl process makes all the requests, which spares starting a process for each. Every URL
    // has its own `-o /dev/null`, so the output is just the status codes, each followed by a
    // space.
    std::vector<std::string> argv = {"curl", "-s", "--interface", "127.0.0.2", "-w", "%{http_code} ",
                                     "-H", "Content-Type: application/json", "--data-binary", body};
    for (size_t i = 0; i < api::kMaxPendingTasks; ++i)
      argv.insert(argv.end(), {"-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + init});
    std::string want;
    for (size_t i = 0; i < api::kMaxPendingTasks; ++i) want += "200 ";
    EXPECT_EQ(vendral::testsupport::Output(argv), want) << kind;
    // One more than the cap. The reply names the kind and the limit, and is compared whole.
    auto [code, reply] = From("127.0.0.2", port, "POST", init, body);
    EXPECT_EQ(code, 429) << kind;
    EXPECT_EQ(reply, json({{"error", "too many pending " + kind + "s"}, {"limit", api::kMaxPendingTasks}}));
    EXPECT_EQ(From("127.0.0.3", port, "POST", init, body).first, 200) << kind;
    EXPECT_EQ(Do("POST", init, body).status, 200) << kind;
    // Any of the member's own tasks will do, so the first listed is cancelled; its place is free
    // at once.
    const std::string one = From("127.0.0.2", port, "GET", "/api/tasks?kind=" + kind).second["tasks"][0]["id"];
    EXPECT_EQ(From("127.0.0.2", port, "DELETE", "/api/tasks/" + one).first, 200) << kind;
    EXPECT_EQ(From("127.0.0.2", port, "POST", init, body).first, 200) << kind;
  }
  perm::SetLocalCallerTest(nullptr);
}

// The S3 face's multipart uploads are their initiator's as well: listed, continued and aborted
// by it (and the owner) only, and so many pending at once per member.
TEST_F(Routes, MultipartUploadsAreTheirInitiators) {
  perm::SetLocalCallerTest(&IsOwnerAddr);
  const int port = server->Port();
  // Like From, but returns the body as text, since the S3 face answers in XML.
  const auto s3 = [port](const std::string& src, const std::string& method, const std::string& target) {
    const std::string out = vendral::testsupport::Output({"curl", "-s", "--interface", src, "-X", method, "-w", "\n%{http_code}",
                                                          "http://127.0.0.1:" + std::to_string(port) + "/s3/files/" + target});
    const size_t nl = out.rfind('\n');
    return std::pair(std::atoi(out.c_str() + nl + 1), out.substr(0, nl));
  };
  const auto [made, doc] = s3("127.0.0.2", "POST", "big.bin?uploads");
  ASSERT_EQ(made, 200) << doc;
  // 10 is the length of `<UploadId>`, so `at` is where the id itself begins.
  const size_t at = doc.find("<UploadId>") + 10;
  const std::string id = doc.substr(at, doc.find("</UploadId>") - at);
  // The initiator and the owner find the id in their listings; the other member's listing leaves
  // it out.
  EXPECT_NE(s3("127.0.0.2", "GET", "?uploads").second.find(id), std::string::npos);
  EXPECT_NE(Do("GET", "/s3/files?uploads").body.find(id), std::string::npos);
  EXPECT_EQ(s3("127.0.0.3", "GET", "?uploads").second.find(id), std::string::npos);
  // Listing parts, sending a part and aborting with someone else's id all get the S3 error for an
  // upload that does not exist. The upload survives this, as its initiator can still list its
  // parts afterwards.
  for (auto [method, target] : {std::pair{"GET", "big.bin?uploadId=" + id}, {"PUT", "big.bin?partNumber=1&uploadId=" + id},
                                {"DELETE", "big.bin?uploadId=" + id}}) {
    const auto [code, body] = s3("127.0.0.3", method, target);
    EXPECT_EQ(code, 404) << method << " " << target;
    EXPECT_NE(body.find("<Code>NoSuchUpload</Code>"), std::string::npos) << body;
  }
  EXPECT_EQ(s3("127.0.0.2", "GET", "big.bin?uploadId=" + id).first, 200);
  std::vector<std::string> argv = {"curl", "-s", "--interface", "127.0.0.2", "-w", "%{http_code} "};
  // Starts at 1 because the upload of `big.bin` already takes one place. The loop fills the rest
  // with uploads of one key, `m`: each POST starts an upload of its own, even for the same key.
  for (size_t i = 1; i < s3::kMaxPendingUploads; ++i)
    argv.insert(argv.end(), {"-X", "POST", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/s3/files/m?uploads"});
  std::string want;
  for (size_t i = 1; i < s3::kMaxPendingUploads; ++i) want += "200 ";
  EXPECT_EQ(vendral::testsupport::Output(argv), want);
  const auto [over, why] = s3("127.0.0.2", "POST", "m?uploads");
  // The S3 face answers a full quota with 503 and SlowDown, where the disk API answers 429.
  EXPECT_EQ(over, 503);
  EXPECT_NE(why.find("<Code>SlowDown</Code>"), std::string::npos) << why;
  EXPECT_EQ(s3("127.0.0.3", "POST", "m?uploads").first, 200);
  // Aborting `big.bin` frees one place, which the next request takes.
  EXPECT_EQ(s3("127.0.0.2", "DELETE", "big.bin?uploadId=" + id).first, 204);
  EXPECT_EQ(s3("127.0.0.2", "POST", "m?uploads").first, 200);
  perm::SetLocalCallerTest(nullptr);
}

// Uploads stop short of the floor of free space (5 % of a small file system here), through the
// disk API and the S3 face alike, with each one's own error; a file system with room takes them.
TEST_F(Routes, UploadsStopAtTheFloorOfFreeSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const std::string mnt = dir / "small";
  std::string why;
  // Mounting can fail even for root, for example in a container without the right, so that skips
  // the test with the reason and does not fail it.
  auto small = vendral::testsupport::SmallFs::Mount(mnt, 16, why);
  if (!small) GTEST_SKIP() << why;
  // The server started by the fixture works on the old data folder, so it is stopped before the
  // folder is changed to one on the small file system and a new server is started there.
  server.reset();
  SetDataDir(mnt + "/data");
  Start();
  // The chunk size is fixed at 1 MiB, so the size is all that varies between calls.
  auto init = [&](int64_t size) {
    auto r = Do("POST", "/api/upload/init", json{{"name", "u.bin"}, {"size", size}, {"chunkSize", 1 << 20}}.dump());
    return std::pair(r.status, r.json);
  };
  // An empty object, so a refusal comes from the free space already being under the floor and not
  // from the size of the upload.
  auto put = [&](const std::string& key) {
    auto r = Do("PUT", "/s3/files/" + key, "", {{"Content-Length", "0"}});
    return std::pair(r.status, r.body);
  };
  // 16 MiB: a floor of 5 %, 838,860 bytes. Staging and the merged copy both count.
  EXPECT_EQ(init(1 << 20).first, 200);
  auto [code, reply] = init(8 << 20);
  EXPECT_EQ(code, 507);
  EXPECT_EQ(reply["error"], "insufficient storage");
  EXPECT_EQ(reply["floor"], 838860);
  EXPECT_EQ(put("empty.txt").first, 200);
  // Filled to just under the floor: nothing more, not even an empty object.
  auto room = api::RoomOf(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(room);
  // Written straight to the disk, past the server's own check. It leaves about 4096 * 100 =
  // 409,600 bytes, less than the floor of 838,860, so even an upload of 1 byte must fail.
  vendral::testsupport::WriteAll(mnt + "/data/files/fill.bin", std::string(static_cast<size_t>(room->free - 4096 * 100), 'f'));
  EXPECT_EQ(init(1).first, 507);
  auto [s3code, s3body] = put("more.txt");
  EXPECT_EQ(s3code, 507);
  EXPECT_NE(s3body.find("<Code>InsufficientStorage</Code>"), std::string::npos) << s3body;
  // The refused PUT left no empty file behind under its name.
  EXPECT_FALSE(std::filesystem::exists(mnt + "/data/files/more.txt"));
  // Space is measured anew for each request: once the file is gone, the same two requests succeed
  // with no restart.
  std::filesystem::remove(mnt + "/data/files/fill.bin");
  EXPECT_EQ(init(1).first, 200);
  EXPECT_EQ(put("more.txt").first, 200);
  // The server has its data on the mount, so it is stopped before `small` goes out of scope.
  server.reset();
}

// Callers seen as remote (the local-caller test replaced): share switch, guards, LocalOnly.
TEST_F(Routes, RemoteCallersMeetTheShareSwitchAndGuards) {
  // From here on even the test's own loopback requests count as remote.
  perm::SetLocalCallerTest([](std::string_view) { return false; });
  perm::SetShared(false);
  // OPTIONS is answered even with sharing off, while the GET after it is refused.
  EXPECT_EQ(Do("OPTIONS", "/api/files").status, 204);
  auto denied = Do("GET", "/api/files?path=");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.json, json({{"error", "access denied"}}));
  perm::SetShared(true);
  EXPECT_EQ(Do("GET", "/api/files?path=").status, 200);
  // Sharing does not open these two: records and trash stay closed to remote callers even with the
  // switch on.
  for (const char* t : {"/api/records", "/api/trash"}) EXPECT_EQ(Do("GET", t).json, json({{"error", "local only"}}));
  // Making a folder falls under the "upload" permission, and the reply names the action that is
  // off. The same mkdir works once it is allowed again.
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
  // The switch is set by a free function and not on the server object, so it is turned back on
  // before the test ends.
  perm::SetShared(true);
}

TEST_F(Routes, TrashRoundTripAndPaging) {
  auto del = Do("DELETE", "/api/file?path=docs");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json["deleted"], "docs");
  auto list = Do("GET", "/api/trash");
  ASSERT_EQ(list.json["items"].size(), 1u);
  // The size of a deleted folder is the sum of its files: 3 bytes in `a.txt` and 5 in `b.txt` make
  // 8.
  EXPECT_TRUE(Has(list.json["items"][0], {{"path", "docs"}, {"isDir", true}, {"size", 8}, {"ip", "127.0.0.1"}}));
  const std::string id = del.json["trashId"];
  // A new folder now holds the old path, so restoring must give 409 and not merge into it or
  // replace it.
  std::filesystem::create_directories(Files("docs"));
  EXPECT_EQ(Do("POST", "/api/trash/restore", json{{"id", id}}.dump()).status, 409);
  // This remove throws on a folder that is not empty, so it also shows that the refused restore
  // put nothing in there.
  std::filesystem::remove(Files("docs"));
  auto restored = Do("POST", "/api/trash/restore", json{{"id", id}}.dump());
  EXPECT_EQ(restored.json, json({{"restored", "docs"}}));
  EXPECT_EQ(vendral::testsupport::ReadAll(Files("docs/b.txt")), "bbbbb");
  // 60 items are more than one page of 50, so the listing needs a second page of 10.
  for (int i = 0; i < 60; ++i) {
    Put("t" + std::to_string(i), "x");
    ASSERT_EQ(Do("DELETE", "/api/file?path=t" + std::to_string(i)).status, 200);
  }
  auto p1 = Do("GET", "/api/trash");
  EXPECT_EQ(p1.json["items"].size(), 50u);
  std::string cursor = p1.json["nextBefore"];
  ASSERT_FALSE(cursor.empty());
  // The cursor is passed back as received, escaped because it goes into a query string. An empty
  // `nextBefore` marks the last page.
  auto p2 = Do("GET", "/api/trash?before=" + base::QueryEscape(cursor));
  EXPECT_EQ(p2.json["items"].size(), 10u);
  EXPECT_EQ(p2.json["nextBefore"], "");
  // Without an id the whole trash is purged. `docs` was restored and is no longer in it, so the
  // count is 60.
  EXPECT_EQ(Do("DELETE", "/api/trash").json, json({{"purged", 60}}));
  // A purge writes one record per item and not one for the whole call. The limit is given so that
  // all 60 fit in one reply.
  auto recs = Do("GET", "/api/records?action=purge&limit=500");
  EXPECT_EQ(recs.json["records"].size(), 60u);
  EXPECT_EQ(Do("GET", "/api/records?action=restore").json["records"][0]["size"], 8);
}

// A clean-up pass on the injected clock purges what is older than 30 days.
TEST_F(Routes, CleanUpPassOnAFakeClock) {
  // The server is started again with a fake clock, so that days pass without waiting.
  server.reset();
  base::FakeClock clock;
  MountOptions m;
  m.clock = &clock;
  Start(m);
  ASSERT_EQ(Do("DELETE", "/api/file?path=report.txt").status, 200);
  // `report.txt` is deleted on day 0 and `docs` on day 29. After two more days they are 31 and 2
  // days old, so only the first is past 30.
  clock.Advance(std::chrono::hours(24 * 29));
  ASSERT_EQ(Do("DELETE", "/api/file?path=docs").status, 200);
  // Waits until the clean-up is asleep on the clock, so that the advance below has a sleeper to
  // wake. The second wait is for it to be asleep again before the trash is listed.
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
