#include "base/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/accept_faults.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"
#include "tests/support/task_limit.h"
#include "tests/support/threads.h"

namespace base {
namespace {

using vendral::testsupport::RawHttp;

// A server with a route of each kind httplib has: one it reads the body for, one reading the
// body itself. Both echo what they got and whether a body was announced.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const httplib::Request& req, std::string body, httplib::Response& res) {
      res.set_content((HasRequestBody(req) ? "announced:" : "none:") + body, "text/plain");
    };
    srv_.Post("/read", [echo](const httplib::Request& req, httplib::Response& res) { echo(req, req.body, res); });
    srv_.Put("/stream", [echo](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::string body;
      reader([&](const char* d, size_t n) {
        body.append(d, n);
        return true;
      });
      echo(req, body, res);
    });
    srv_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    // Refuses before reading the body, as a failed precondition or a full disk does.
    srv_.Put("/refuse", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      res.status = 403;
      res.set_content("refused", "text/plain");
    });
    // Every header it got as "name=value;", and an empty-valued reply header.
    srv_.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      std::string seen;
      for (const auto& [k, v] : req.headers) seen += k + "=" + v + ";";
      res.set_header("X-Empty-Reply", "");
      res.set_content(seen, "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    loop_.Start();
  }

  base::HttpServer srv_;
  int port_ = 0;
  ServeLoop loop_{srv_};
};

// The interim reply comes before any body byte is sent, whatever the case of the token. Without
// it httplib waits for the body the client holds back, and the first reply is a final one.
TEST_F(Served, ContinueInAnyLetterCase) {
  for (const char* route : {"POST /read", "PUT /stream"}) {
    for (const char* token : {"100-continue", "100-Continue", "100-CONTINUE"}) {
      SCOPED_TRACE(std::string(route) + " " + token);
      auto c = RawHttp::Dial(port_);
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE(c->Send(std::string(route) + " HTTP/1.1\r\nHost: x\r\nExpect: " + token + "\r\nContent-Length: 5\r\n\r\n"));
      auto interim = c->Next();
      ASSERT_TRUE(interim) << interim.error().Message();
      EXPECT_EQ(interim->status, 100);
      ASSERT_TRUE(c->Send("hello"));
      auto final = c->Next();
      ASSERT_TRUE(final) << final.error().Message();
      EXPECT_EQ(final->status, 200);
      EXPECT_EQ(final->body, "announced:hello");
    }
  }
}

// Neither Content-Length nor chunked coding: an empty body at once, the handler still seeing no
// length was given; the connection serves the next request.
TEST_F(Served, RequestWithoutLengthHasAnEmptyBody) {
  for (const char* route : {"POST /read", "PUT /stream", "DELETE /read"}) {
    SCOPED_TRACE(route);
    auto c = RawHttp::Dial(port_);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->Send(std::string(route) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto first = c->Next();
    ASSERT_TRUE(first) << first.error().Message();
    if (std::string(route).starts_with("DELETE")) {
      EXPECT_EQ(first->status, 404);  // no DELETE route: still answered at once, body unread
    } else {
      EXPECT_EQ(first->status, 200);
      EXPECT_EQ(first->body, "none:");
    }
    ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto second = c->Next();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(second->body, "pong");
  }
  // With a length of 0 or a chunked body the body is the one sent.
  auto c = RawHttp::Dial(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  auto zero = c->Next();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->body, "announced:");
  ASSERT_TRUE(c->Send("PUT /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto chunked = c->Next();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "announced:abc");
}

// A header line without a value reaches the handler as that header with an empty value (httplib
// dropped it); lines with a value, and a later line of the same name, are as before. An empty
// reply header is written as "Name: ".
TEST_F(Served, HeaderLinesWithoutAValueAreKept) {
  auto c = RawHttp::Dial(port_);
  ASSERT_TRUE(c) << c.error().Message();
  for (int round = 0; round < 2; round++) {  // and again on the kept-alive connection
    SCOPED_TRACE(round);
    ASSERT_TRUE(c->Send("GET /headers HTTP/1.1\r\nHost: x\r\nContent-MD5:\r\nx-amz-meta-foo: \t \r\n"
                        "X-Valued:  v \r\nX-Twice:\r\nX-Twice: 2\r\nbad name:\r\n: nameless\r\n\r\n"));
    auto r = c->Next();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    for (const char* want : {";Content-MD5=;", ";x-amz-meta-foo=;", ";X-Valued=v;", ";X-Twice=2;"})
      EXPECT_NE((";" + r->body).find(want), std::string::npos) << want << " in " << r->body;
    for (const char* unwanted : {"X-Twice=;", "bad name"})
      EXPECT_EQ(r->body.find(unwanted), std::string::npos) << unwanted << " in " << r->body;
    EXPECT_NE((r->head + "\r\n").find("\r\nX-Empty-Reply: \r\n"), std::string::npos) << r->head;
  }
}

// Header values reach the handler byte for byte as sent: httplib percent-decoded them, which
// altered S3 metadata, RFC 5987 file names and a copy's source (decoded again where S3 decodes
// it once). Repeated names keep their order.
TEST_F(Served, HeaderValuesComeAsSent) {
  auto c = RawHttp::Dial(port_);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Send("GET /headers HTTP/1.1\r\nHost: x\r\nx-amz-meta-m: a%41b%20c\r\n"
                      "Content-Disposition: attachment; filename*=UTF-8''%E4%B8%AD%20x.txt\r\n"
                      "x-amz-copy-source: files/per%25cent%201.txt\r\nX-Twice: %31\r\nx-twice: %32+\r\n\r\n"));
  auto r = c->Next();
  ASSERT_TRUE(r) << r.error().Message();
  for (const char* want : {";x-amz-meta-m=a%41b%20c;", ";Content-Disposition=attachment; filename*=UTF-8''%E4%B8%AD%20x.txt;",
                           ";x-amz-copy-source=files/per%25cent%201.txt;", ";X-Twice=%31;x-twice=%32+;"})
    EXPECT_NE((";" + r->body).find(want), std::string::npos) << want << " in " << r->body;
}

// A paced body waits out a pause longer than the read time-out as long as its window allows: a
// tunnel changing its path stalls an upload for seconds.
TEST(PacedBody, APauseWithinTheWindowIsWaitedOut) {
  base::HttpServer srv;
  srv.set_read_timeout(1, 0);
  ConnectionLimits limits;
  limits.body_window = std::chrono::seconds(5);
  limits.body_min_bytes = 4;
  srv.SetConnectionLimits(limits);
  srv.Put("/stream", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    const bool whole = reader([&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    });
    res.set_content(whole ? body : "cut", "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  ServeLoop loop(srv);
  loop.Start();
  auto c = vendral::testsupport::RawHttp::Dial(port);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // twice the read time-out: the case, not a wait
  ASSERT_TRUE(c->Send("world"));
  auto r = c->Next();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "helloworld");
}

// A plain socket connected to the server from the loopback address `from` (each is a source of
// its own), for floods of connections that hold only a descriptor on our side.
int DialFrom(int port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Whether the server closed the connection within `bound` (what it sent first is skipped).
bool ClosedWithin(int fd, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// A caller that sends its whole request and then ends its sending side (as "nc -N" does) still
// reads the whole reply, streamed or not, and then the end of the connection. The end of its
// input was taken for a departed caller, and nothing was written to it.
TEST_F(Served, HalfClosedCallerReadsItsReply) {
  srv_.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
      if (off < 3) return sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  struct Case {
    const char* request;
    const char* body;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\npong"},
      {"POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "\r\n\r\nannounced:hello"},
      {"GET /chunks HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const int fd = DialFrom(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << std::strerror(errno);  // the end, once the reply is whole
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(c.body)) << reply;
    ::close(fd);
  }
}

// A server with few workers, one kept for the owner (whose requests say "X-Owner: 1"), and a
// share of connections per source address.
class Admission : public ::testing::Test {
 protected:
  static constexpr size_t kWorkers = 4, kShare = 8;
  void SetUp() override {
    base::ConnectionLimits l;
    l.head_timeout = std::chrono::seconds(30);
    l.per_source = kShare;
    l.refusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfull";
    l.workers = kWorkers;
    l.owner_reserve = 1;
    l.owner = [](socket_t, const std::string&, std::string_view head) {
      return head.find("\r\nX-Owner: 1\r\n") != std::string_view::npos;
    };
    Start(l);
  }
  void Start(const base::ConnectionLimits& l) {
    srv_.SetConnectionLimits(l);
    srv_.set_keep_alive_timeout(30);
    srv_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    loop_.Start();
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
  }
  // A request from `from`, answered within `bound`.
  std::string Get(const char* from, std::string_view extra, std::chrono::seconds bound) {
    const int fd = DialFrom(port_, from);
    if (fd < 0) return "dial failed";
    held_.push_back(fd);
    if (!SendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n")) return "send failed";
    const std::string got = Reply(fd, bound);
    return got.substr(0, got.find("\r\n"));
  }
  // What came on `fd` up to the "pong" of /ping's reply, waiting `bound` at most.
  static std::string Reply(int fd, std::chrono::seconds bound) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (got.find("pong") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  base::HttpServer srv_;
  int port_ = 0;
  base::ServeLoop loop_{srv_};
  std::vector<int> held_;
};

// A handler that answers before reading the body: a sender that asked "Expect: 100-continue"
// gets that answer instead of the interim reply and never sends its body; one that sends it
// anyway, paced by a small send buffer as a network paces it, has every byte taken and reads
// the answer whole, the connection then ending cleanly. It was closed over the unread body and
// reset under the sender ("Broken pipe"), or the body was read as requests.
TEST_F(Served, AnswerBeforeTheBodyEndsTheConnectionCleanly) {
  {
    auto c = RawHttp::Dial(port_);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->Send("PUT /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto r = c->Next();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_FALSE(c->Next(std::chrono::seconds(10)));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 16384;
  const timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string piece(64 << 10, '\n');
  ASSERT_TRUE(SendAll(fd, "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(16 * piece.size()) + "\r\n\r\n"));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);  // the answer, before any of the body
  bool sent = true;
  for (int i = 0; i < 16 && sent; i++) sent = SendAll(fd, piece);
  EXPECT_TRUE(sent) << std::strerror(errno);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << std::strerror(errno);  // an end, not a reset
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403")) << reply;
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "the body was read as requests: " << reply;
  ::close(fd);
}

// Callers that hold connections whose head does not come (nothing, a byte, half a head), from
// many sources each within its share, hold no thread: the owner and a newcomer are answered at
// once, the server's threads stay within its workers, and a source over its share is refused.
// Each such connection used to hold one of the pool's threads until its deadline.
TEST_F(Admission, SlowHeadsHoldNoThread) {
  ASSERT_EQ(Get("127.0.0.2", "", std::chrono::seconds(10)), "HTTP/1.1 200 OK");  // the workers start
  const int threads = vendral::testsupport::ThreadCount();
  for (const char* sent : {"", "G", "GET /ping HTTP/1.1\r\nHo"}) {
    SCOPED_TRACE(std::string("sent: ") + sent);
    for (int src = 10; src < 20; src++) {
      const std::string from = "127.0.0." + std::to_string(src);
      for (size_t i = 0; i < kShare; i++) {
        const int fd = DialFrom(port_, from.c_str());
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        ASSERT_TRUE(SendAll(fd, sent) || !*sent);
      }
    }
    EXPECT_EQ(Get("127.0.0.3", "X-Owner: 1\r\n", std::chrono::seconds(2)), "HTTP/1.1 200 OK");
    EXPECT_EQ(Get("127.0.0.4", "", std::chrono::seconds(2)), "HTTP/1.1 200 OK");
    EXPECT_LE(vendral::testsupport::ThreadCount(), threads + static_cast<int>(kWorkers))
        << vendral::testsupport::ThreadNames();
    // Over its share: refused at once, on no worker.
    EXPECT_EQ(Get("127.0.0.10", "", std::chrono::seconds(2)), "HTTP/1.1 503 Service Unavailable");
    for (int fd : held_) ::close(fd);
    held_.clear();
    // The closed ones leave their shares.
    ASSERT_TRUE(vendral::testsupport::Eventually(
        [&] { return Get("127.0.0.10", "", std::chrono::seconds(2)) == "HTTP/1.1 200 OK"; }));
  }
}

// Callers from many sources while no thread can be started (the process's task limit reached,
// as a service's TasksMax does): a start that fails costs nothing but that start, the workers
// already running answer every request, and the server goes on.
TEST_F(Admission, AFloodUnderATaskLimitIsServedByTheWorkersThereAre) {
  ASSERT_EQ(Get("127.0.0.2", "Connection: close\r\n", std::chrono::seconds(10)), "HTTP/1.1 200 OK");
  vendral::testsupport::TaskLimit limit(0);
  if (!limit.Active()) GTEST_SKIP() << "no task limit here: " << limit.Why();
  const int threads = vendral::testsupport::ThreadCount();
  // Every head in before any reply is read: each asks for a worker of its own.
  std::vector<int> fds;
  for (int src = 40; src < 40 + static_cast<int>(kWorkers) * 4; src++) {
    const int fd = DialFrom(port_, ("127.0.0." + std::to_string(src)).c_str());
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (int fd : fds) {
    const std::string got = Reply(fd, std::chrono::seconds(10));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK") && got.ends_with("pong")) << got;
  }
  EXPECT_EQ(vendral::testsupport::ThreadCount(), threads) << "a thread started past the limit";
}

// Workers busy with other callers' requests leave the owner's reserve: its request is answered
// while every other worker is held.
TEST_F(Admission, BusyWorkersLeaveTheOwnersReserve) {
  // Shared with the handler: the last held request runs after the case has ended.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto holding = std::make_shared<std::atomic<int>>(0);
  srv_.Get("/hold", [holding, released](const httplib::Request&, httplib::Response& res) {
    (*holding)++;
    released.wait();
    res.set_content("held", "text/plain");
  });
  for (size_t i = 0; i < kWorkers; i++) {
    const int fd = DialFrom(port_, ("127.0.0." + std::to_string(30 + i)).c_str());
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(vendral::testsupport::Eventually([&] { return *holding == static_cast<int>(kWorkers - 1); }));
  EXPECT_EQ(Get("127.0.0.3", "X-Owner: 1\r\n", std::chrono::seconds(2)), "HTTP/1.1 200 OK");
  EXPECT_EQ(*holding, static_cast<int>(kWorkers - 1)) << "a stranger took the owner's reserve";
  release->set_value();
}

// Streams held open by their readers (the daemon's log streams), opened and closed in rounds as a
// client that reconnects its stream does, leave a plain request answered while they are open.
// Heads that came in a burst were handed to idle threads already spoken for by the heads before
// them, and waited for a stream to end: a reader that stays keeps them waiting for good.
TEST(StreamChurn, PlainRequestsAreAnsweredWhileStreamsComeAndGo) {
  base::HttpServer srv;
  Mutex mu;
  CondVar cv;
  int round = 0, open = 0;
  srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  srv.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    int mine;
    {
      MutexLock lk(mu);
      mine = round;
      open++;
    }
    cv.notify_all();
    res.set_chunked_content_provider(
        "text/event-stream",
        [&, mine](size_t, httplib::DataSink&) {
          MutexLock lk(mu);
          while (round == mine) cv.Wait(mu);  // its reader leaves at the round's end
          return false;
        },
        [&](bool) {
          MutexLock lk(mu);
          open--;
        });
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  ServeLoop loop(srv);
  loop.Start();
  auto next_round = [&] {
    {
      MutexLock lk(mu);
      round++;
    }
    cv.notify_all();
  };
  // Ends the held streams before the server stops, whatever the case's outcome.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{next_round};
  for (int k = 1; k <= 16; k++) {
    SCOPED_TRACE("streams: " + std::to_string(k));
    std::vector<int> streams;
    for (int i = 0; i < k; i++) {
      const int fd = DialFrom(port, "127.0.0.1");
      ASSERT_GE(fd, 0);
      streams.push_back(fd);
    }
    for (int fd : streams) ASSERT_TRUE(SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto c = RawHttp::Dial(port);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c->Next(std::chrono::seconds(3));
    ASSERT_TRUE(r) << "no answer while streams are open: " << r.error().Message();
    EXPECT_EQ(r->body, "pong");
    ASSERT_TRUE(vendral::testsupport::Eventually([&] {
      MutexLock lk(mu);
      return open == k;
    })) << "a stream was never served";
    next_round();
    for (int fd : streams) ::close(fd);
    ASSERT_TRUE(vendral::testsupport::Eventually([&] {
      MutexLock lk(mu);
      return open == 0;
    }));
  }
}

// A head trickled byte by byte is closed at its deadline, counted from its first byte, however
// steadily its bytes come; a head that comes in time is served.
TEST(HeadDeadline, TrickledPastItIsClosed) {
  base::HttpServer srv;
  base::ConnectionLimits l;
  l.head_timeout = std::chrono::milliseconds(500);
  srv.SetConnectionLimits(l);
  srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  ServeLoop loop(srv);
  loop.Start();
  const int fd = DialFrom(port, "127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(400, 'a');
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; i++) {
    if (!SendAll(fd, head.substr(i, 1))) break;
    closed = ClosedWithin(fd, std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed || ClosedWithin(fd, std::chrono::seconds(5))) << "a trickled head was let run past its deadline";
  ::close(fd);
  auto c = RawHttp::Dial(port);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c->Next();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "pong");
}

// A stop ends at once whatever the callers hold: an idle kept-alive connection, a connection
// that never sent a byte, a request whose body never comes (the handler waits in its read).
TEST(ServerStop, QuickWhateverCallersHold) {
  enum Held { kIdleKeptAlive, kSilent, kBodyNeverComes };
  for (Held held : {kIdleKeptAlive, kSilent, kBodyNeverComes}) {
    SCOPED_TRACE(held);
    base::HttpServer srv;
    srv.set_read_timeout(30, 0);
    srv.set_keep_alive_timeout(30);
    std::atomic<bool> reading{false};
    srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    srv.Post("/read", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      reading = true;
      reader([](const char*, size_t) { return true; });
      res.set_content("read", "text/plain");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    ServeLoop loop(srv);
    loop.Start();
    auto c = RawHttp::Dial(port);
    ASSERT_TRUE(c) << c.error().Message();
    if (held == kIdleKeptAlive) {
      ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(c->Next());
    } else if (held == kBodyNeverComes) {
      ASSERT_TRUE(c->Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
      ASSERT_TRUE(vendral::testsupport::Eventually([&] { return reading.load(); }));
    }
    const auto start = std::chrono::steady_clock::now();
    loop.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// A stop holds whenever it comes: before the loop runs (httplib's own stop() is lost then and
// the loop's join hangs), at once after it was started, or while it serves. Each time the loop
// ends and the bound port is released.
TEST(ServeLoopTest, StopHoldsWhenever) {
  enum When { kBeforeRun, kJustAfterStart, kWhileServing };
  for (When when : {kBeforeRun, kJustAfterStart, kWhileServing}) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 20; i++) {
      httplib::Server srv;
      srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
      const int port = srv.bind_to_any_port("127.0.0.1");
      ASSERT_GT(port, 0);
      ServeLoop loop(srv);
      bool ended_ok = false;
      if (when == kBeforeRun) loop.Stop();
      loop.Start([&](bool ok) { ended_ok = ok; });
      if (when == kWhileServing) {
        auto c = RawHttp::Dial(port);
        ASSERT_TRUE(c) << c.error().Message();
        ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        auto reply = c->Next();
        ASSERT_TRUE(reply) << reply.error().Message();
        EXPECT_EQ(reply->body, "pong");
      }
      loop.Stop();
      EXPECT_TRUE(ended_ok);
      EXPECT_FALSE(RawHttp::Dial(port)) << "the port is still served";
    }
  }
}

// Run on the caller's thread after a stop returns at once, as a program's main does when its
// stop signal came before it reached the loop.
TEST(ServeLoopTest, RunAfterStopReturns) {
  httplib::Server srv;
  ASSERT_GT(srv.bind_to_any_port("127.0.0.1"), 0);
  ServeLoop loop(srv);
  loop.Stop();
  EXPECT_TRUE(loop.Run());
  EXPECT_TRUE(loop.Run());
}

// An accept error that passes (one connection's, or a shortage) must not end the serving: httplib
// leaves its loop and closes the port on it, which left the network disk refusing every caller
// until the program was started again. A request in flight goes on meanwhile. Any other error
// still ends the loop, with accept's errno.
TEST(ServeLoopTest, PassingAcceptErrorsKeepServingOthersEndIt) {
  struct Case {
    int err;
    bool keeps;
  } cases[] = {{ECONNABORTED, true}, {ENFILE, true}, {ENOBUFS, true}, {EBADF, false}, {EINVAL, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    httplib::Server srv;
    std::promise<void> release, entered;
    std::shared_future<void> released = release.get_future().share();
    srv.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    srv.Get("/hold", [released, &entered](const httplib::Request&, httplib::Response& res) {
      entered.set_value();
      released.wait();
      res.set_content("held", "text/plain");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    ServeLoop loop(srv);
    std::promise<std::pair<bool, int>> ended;
    loop.Start([&](bool ok) { ended.set_value({ok, errno}); });
    auto get = [port](const char* path) -> std::string {
      auto conn = vendral::testsupport::RawHttp::Dial(port);
      if (!conn) return "dial: " + conn.error().Message();
      if (!conn->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return "send";
      auto reply = conn->Next();
      return reply ? reply->body : "reply: " + reply.error().Message();
    };
    auto held = std::async(std::launch::async, get, "/hold");
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    vendral::testsupport::FailAccepts(c.err, 3);
    if (c.keeps) {
      EXPECT_EQ(get("/ping"), "pong");
      EXPECT_EQ(get("/ping"), "pong");
      EXPECT_EQ(vendral::testsupport::AcceptFailuresLeft(), 0);
    } else {
      // The port closes at once; the request in flight still ends before the loop does.
      EXPECT_TRUE(vendral::testsupport::Eventually([&] { return !vendral::testsupport::RawHttp::Dial(port); }))
          << "the port is still open";
      vendral::testsupport::FailAccepts(0, 0);
    }
    release.set_value();
    EXPECT_EQ(held.get(), "held");
    if (!c.keeps) {
      auto end = ended.get_future();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(end.get(), std::make_pair(false, c.err));
    }
    loop.Stop();
  }
}

}  // namespace
}  // namespace base
