// The disk server's HTTP as raw bytes show it: interim replies, requests without a length,
// caller mistakes and exceptions answered in the disk's own JSON.
#include <stdexcept>
#include <thread>

#include "base/net.h"
#include "netdisk/disk_fixture.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/std_capture.h"

namespace netdisk {
namespace {

using nlohmann::json;
using testing::DiskTest;
using vendral::testsupport::RawHttp;

class Wire : public DiskTest {
 protected:
  RawHttp Dial() {
    auto c = RawHttp::Dial(server->Port());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
};

// rclone writes the token with a capital C; the disk API and the S3 face both answer 100 before
// the body is sent, and then take the body.
TEST_F(Wire, ContinueWhateverTheTokensCase) {
  struct Case {
    std::string head, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"PUT /s3/files/e.txt", "hello", 200},
      {"POST /api/rename", R"({"from":"x","to":"y"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto conn = Dial();
    ASSERT_TRUE(conn.Send(c.head + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-Continue\r\n"
                                   "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"));
    auto interim = conn.Next();
    ASSERT_TRUE(interim) << interim.error().Message();
    EXPECT_EQ(interim->status, 100) << interim->head;
    ASSERT_TRUE(conn.Send(c.body));
    auto final = conn.Next();
    ASSERT_TRUE(final) << final.error().Message();
    EXPECT_EQ(final->status, c.status) << final->body;
  }
  EXPECT_EQ(vendral::testsupport::ReadAll(Files("e.txt")), "hello");
}

// A POST (or DELETE) with neither body nor Content-Length, as curl -X POST sends it, is a request
// with an empty body: answered by its route at once, not a bare 400 after the read time-out.
TEST_F(Wire, RequestWithoutBodyOrLengthIsAnEmptyBody) {
  auto init = Do("POST", "/api/upload/init", R"({"name":"u.bin","size":1})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.json["taskId"];
  Put("gone.txt", "x");
  struct Case {
    std::string head;
    int status;
    json want;  // the reply's JSON; null: no body
  };
  const std::vector<Case> cases = {
      {"POST /api/mkdir?path=made", 200, {{"created", "made"}}},
      {"POST /api/tasks/" + id + "/resume", 200, nullptr},
      {"POST /api/tasks/0123456789abcdef/pause", 404, {{"error", "not found"}}},
      {"POST /api/trash/restore", 400, {{"error", "id is required"}}},
      {"DELETE /api/file?path=gone.txt", 200, {{"deleted", "gone.txt"}}},
      {"DELETE /s3/files/nothing.txt", 204, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto conn = Dial();
    ASSERT_TRUE(conn.Send(c.head + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.Next();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.want.is_null()) {
      auto got = json::parse(r->body, nullptr, false);
      for (auto it = c.want.begin(); it != c.want.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << r->body;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(Files("made")));
}

// A path that names a file where a folder must be, or a name too long for the file system, is
// the caller's mistake on every route that takes a path: 400 with the fault in the disk's error.
TEST_F(Wire, PathFaultsAreTheCallersMistake) {
  Put("file.txt", "f");
  Put("other.txt", "o");
  const std::string tall(300, 'n');
  struct Case {
    std::string method, target, body, fault;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/files?path=file.txt", "", "not a directory"},
      {"GET", "/api/files?path=file.txt/in", "", "not a directory"},
      {"GET", "/api/files?path=" + tall, "", "file name too long"},
      {"GET", "/api/file/meta?path=" + tall, "", "file name too long"},
      {"GET", "/api/file/meta?path=file.txt/in", "", "not a directory"},
      {"GET", "/api/search?q=a&path=" + tall, "", "file name too long"},
      {"POST", "/api/mkdir?path=file.txt/in", "", "not a directory"},
      {"POST", "/api/mkdir?path=" + tall + "/in", "", "invalid name"},
      {"DELETE", "/api/file?path=" + tall, "", "file name too long"},
      {"DELETE", "/api/file?path=file.txt/in", "", "not a directory"},
      {"POST", "/api/move", json{{"from", "other.txt"}, {"to", "file.txt/in/x"}}.dump(), "not a directory"},
      {"POST", "/api/rename", json{{"from", "file.txt/in"}, {"to", "file.txt/out"}}.dump(), "not a directory"},
      {"POST", "/api/download/init", json{{"path", tall}}.dump(), "file name too long"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target.substr(0, 60) << " -> " << r.body;
    EXPECT_NE(r.json.value("error", "").find(c.fault), std::string::npos) << c.method << " " << c.target.substr(0, 60)
                                                                          << " -> " << r.body;
  }
}

// An exception out of a handler is the disk's JSON 500; its text is only logged, with the
// request line.
TEST(WireException, AnsweredAsTheDisksErrorAndLogged) {
  base::HttpServer srv;
  srv.set_exception_handler(AnswerException);
  srv.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "http://localhost");
    res.set_content("half", "text/plain");
    throw std::out_of_range("stoi secret detail");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  base::ServeLoop serving(srv);
  serving.Start();
  vendral::testsupport::StdCapture err(2);
  auto conn = RawHttp::Dial(port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /boom?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = conn->Next();
  serving.Stop();
  const std::string log = err.Text();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, R"({"error":"internal error"})");
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "http://localhost");
  EXPECT_NE(log.find("GET /boom?x=1"), std::string::npos) << log;
  EXPECT_NE(log.find("stoi secret detail"), std::string::npos) << log;
}

}  // namespace
}  // namespace netdisk

namespace netdisk {
namespace {

// A mount that fails (the data folder cannot be made) leaves the port as it found it: httplib
// closes a bound socket only from its serving loop, which never ran.
TEST(WireStart, AMountThatFailsLeavesThePortFree) {
  vendral::testsupport::TempDir dir;
  vendral::testsupport::WriteAll(dir / "file", "x");
  const std::string oldData = DataDir();
  SetDataDir(dir.path() + "/file/data");
  auto probe = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe) << probe.error().Message();
  const std::string addr = (*probe)->Addr();
  (void)(*probe)->Close();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  {
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port;
    WebServer s(opts);
    EXPECT_FALSE(s.Start());
    auto again = base::ListenTCP(addr);
    EXPECT_TRUE(again) << "the port stayed taken: " << again.error().Message();
    if (again) (void)(*again)->Close();
  }
  SetDataDir(oldData);
}

}  // namespace
}  // namespace netdisk
