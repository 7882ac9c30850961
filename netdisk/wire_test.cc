// The disk server's HTTP as raw bytes show it: interim replies, requests without a length,
// caller mistakes and exceptions answered in the disk's own JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/net.h"
#include "netdisk/disk_fixture.h"
#include "tests/support/eventually.h"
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

// A Range is served exactly or not at all: on a kept-alive connection every reply carries
// the bytes its headers announce and no more, so the next reply is the next request's. (A
// chunk's bytes past the range, which an uploader chooses, once became the "next reply".)
TEST_F(Wire, RangesAreServedExactlyOrIgnored) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // What follows the range in the file is itself a whole HTTP reply.
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  data.replace(4, forged.size(), forged);
  Put("r.bin", data);
  auto init = Do("POST", "/api/download/init", R"({"path":"r.bin","chunkSize":600})");
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string id = init.json["taskId"];
  ASSERT_EQ(Do("POST", "/api/tasks/" + id + "/resume").status, 200);
  struct Case {
    std::string target, range;
    int status;
    std::optional<std::string> body;  // nullopt: the route's JSON, whole
    std::string content_range;
  };
  const std::string c0 = "/api/download/chunk?taskId=" + id + "&index=0";
  const std::string c1 = "/api/download/chunk?taskId=" + id + "&index=1";
  const std::vector<Case> cases = {
      {c0, "bytes=0-3", 206, data.substr(0, 4), "bytes 0-3/600"},
      {c0, "bytes=590-", 206, data.substr(590, 10), "bytes 590-599/600"},
      {c0, "bytes=-5", 206, data.substr(595, 5), "bytes 595-599/600"},
      {c0, "bytes=10-5000", 206, data.substr(10, 590), "bytes 10-599/600"},
      {c1, "bytes=0-3", 206, data.substr(600, 4), "bytes 0-3/400"},
      {c0, "bytes=0-1,4-6", 200, data.substr(0, 600), ""},
      // A header the server cannot read is refused before any route, with nothing after it.
      {c0, "items=0-3", 416, "", ""},
      {c0, "bytes=600-700", 416, R"({"error":"range not satisfiable","size":600})", "bytes */600"},
      {c0, "bytes=-0", 416, R"({"error":"range not satisfiable","size":600})", "bytes */600"},
      {"/api/permissions", "bytes=5000-6000", 200, std::nullopt, ""},
      {"/api/permissions", "bytes=2-3,7-9", 200, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    auto conn = Dial();
    ASSERT_TRUE(conn.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n"));
    auto r = conn.Next();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->Header("Content-Range"), c.content_range);
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    } else {
      EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("shared")) << r->body;
    }
    ASSERT_TRUE(conn.Send("GET /api/permissions HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = conn.Next();
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->status, 200) << next->head;
    EXPECT_TRUE(json::parse(next->body, nullptr, false).contains("shared")) << next->body;
  }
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

// A connection from `src` (a loopback address) to the disk, blocking, reads bounded by 30 s.
int DialFrom(const char* src, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << src;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect from " << src;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Whatever arrives until the server closes (or 30 s pass).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One side of a connection the server may close: what it sent so far, and whether it closed.
struct Peer {
  explicit Peer(int f) : fd(f) {}
  int fd;
  std::string got;
  bool closed = false;
  // Takes what has arrived without waiting; true once the server has closed (or reset) it.
  bool Closed() {
    char buf[4096];
    while (!closed) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
      else break;
    }
    return closed;
  }
};

// A member trickling request heads, a byte at a time within the read time-out, over more
// connections than the server has threads, holds no more than its share: another member is
// served meanwhile, the trickler's connections past its cap are answered 503 in the disk's
// JSON, and those it holds are closed once their head overruns its time. A body that stops
// progressing is cut off the same way.
TEST_F(Wire, TricklingCallersCannotHoldTheServer) {
  // 127.0.0.1 is the owner; every other loopback address is a member of its own.
  perm::SetLocalCallerTest([](std::string_view addr) { return perm::RemoteHost(addr) == "127.0.0.1"; });
  server.reset();
  ServerOptions o;
  o.threads = 8;
  o.limits.per_source = 3;
  o.limits.head_timeout = std::chrono::seconds(2);
  o.limits.body_window = std::chrono::seconds(2);
  o.limits.body_min_bytes = 4096;
  Start({}, o);
  const int port = server->Port();
  // httplib fills a table of methods on its first request line; done once here, before the
  // connections below arrive together, ThreadSanitizer sees it ordered (the library is not
  // instrumented, its own guard is invisible to it).
  ASSERT_EQ(Do("GET", "/api/health").status, 200);
  std::vector<Peer> heads;
  for (int i = 0; i < 12; ++i) {
    heads.emplace_back(DialFrom("127.0.0.2", port));
    SendAll(heads.back().fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  Peer body(DialFrom("127.0.0.4", port));
  SendAll(body.fd, "POST /api/mkdir?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&, fds = [&] {
    std::vector<int> v{body.fd};
    for (const auto& h : heads) v.push_back(h.fd);
    return v;
  }()] {
    while (!stop) {
      for (int fd : fds) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trickle's pace, not a wait
    }
  });
  const int other = DialFrom("127.0.0.3", port);
  SendAll(other, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::string served = ReadToEnd(other);
  ::close(other);
  EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  EXPECT_TRUE(vendral::testsupport::Eventually([&] {
    bool all = body.Closed();
    for (auto& h : heads) all = h.Closed() && all;
    return all;
  }));
  stop = true;
  trickle.join();
  int refused = 0;
  for (const auto& h : heads) {
    if (h.got.starts_with("HTTP/1.1 503")) {
      ++refused;
      EXPECT_TRUE(h.got.ends_with(R"({"error":"too many connections"})")) << h.got;
    }
    ::close(h.fd);
  }
  ::close(body.fd);
  EXPECT_EQ(refused, 12 - 3);
  perm::SetLocalCallerTest(nullptr);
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
