#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace base {
namespace {

// A real HTTP server on the loopback, served by its own thread.
class Server {
 public:
  Server() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();  // stop() is a no-op before the loop runs
  }
  ~Server() {
    Release();
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Handlers that must hang call Hold(): it tells the test the request arrived and waits for Release().
  void Hold() {
    std::unique_lock lk(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }
  bool WaitArrived() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return arrived_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false;
};

TEST(HttpClient, GetAndPostReachTheServerAndReturnTheReply) {
  Server s;
  s.srv().Get("/thing", [](const httplib::Request& r, httplib::Response& w) {
    w.status = 404;
    w.set_header("X-Reply", "yes");
    w.set_content("q=" + r.get_param_value("q") + " h=" + r.get_header_value("X-Test"), "text/plain");
  });
  s.srv().Post("/push", [](const httplib::Request& r, httplib::Response& w) {
    w.set_content(r.get_header_value("Content-Type") + "|" + r.body + "|" + r.get_header_value("Expect"), "text/plain");
  });
  HttpClient c;
  auto g = c.Get(Background(), s.URL("/thing?q=") + QueryEscape("a b&c"), {{"X-Test", "1"}});
  ASSERT_TRUE(g.has_value()) << g.error().What();
  EXPECT_EQ(g->status, 404);  // a status is the caller's business, not an error
  EXPECT_EQ(g->body, "q=a b&c h=1");
  EXPECT_EQ(g->Header("x-reply"), "yes");

  std::string big(5000, 'x');  // large enough that curl would ask for "100 Continue"
  auto p = c.PostJSON(Background(), s.URL("/push"), big);
  ASSERT_TRUE(p.has_value()) << p.error().What();
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->body, "application/json|" + big + "|");

  // The kept-alive connection is reused and survives dropping the idle ones.
  c.CloseIdleConnections();
  auto again = c.Get(Background(), s.URL("/thing"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "q= h=");
}

TEST(HttpClient, BodyBeyondTheCapIsCutAndMarked) {
  Server s;
  s.srv().Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(100000, 'z'), "text/plain"); });
  HttpClient c({.max_body = 1000});
  struct Case {
    size_t req_cap;
    size_t want;
    bool truncated;
  };
  for (const Case& tc : {Case{0, 1000, true}, Case{65536, 65536, true}, Case{200000, 100000, false}}) {
    HttpRequest req;
    req.url = s.URL("/big");
    req.max_body = tc.req_cap;
    auto r = c.Do(Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->body.size(), tc.want);
    EXPECT_EQ(r->truncated, tc.truncated);
  }
}

TEST(HttpClient, TimeOutAndCancellationEndAHangingRequest) {
  Server s;
  s.srv().Get("/hang", [&](const httplib::Request&, httplib::Response& w) {
    s.Hold();
    w.set_content("late", "text/plain");
  });

  HttpClient timed({.timeout = std::chrono::milliseconds(200)});
  auto r = timed.Get(Background(), s.URL("/hang"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
  EXPECT_EQ(r.error().What(), "Get \"" + s.URL("/hang") + "\": i/o timeout");

  HttpClient c;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    if (s.WaitArrived()) cancel();
  });
  auto r2 = c.Get(ctx, s.URL("/hang"));
  canceller.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrCanceled)) << r2.error().What();
  EXPECT_EQ(r2.error().What(), "Get \"" + s.URL("/hang") + "\": context canceled");

  // An already cancelled context sends nothing.
  auto r3 = c.PostJSON(ctx, s.URL("/hang"), "{}");
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().What(), "Post \"" + s.URL("/hang") + "\": context canceled");
  s.Release();
}

TEST(HttpClient, UnreachableServerIsATransportError) {
  int port;
  {
    Server s;  // take a free port, then close it
    port = std::stoi(s.URL("").substr(std::string("http://127.0.0.1:").size()));
  }
  HttpClient c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = c.Get(Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("Get \"" + url + "\": ")) << r.error().What();
  auto bad = c.Get(Background(), "ftp://127.0.0.1/x");
  EXPECT_FALSE(bad.has_value());
}

TEST(HttpClient, ParseURL) {
  for (std::string_view ok : {"http://127.0.0.1:8080/a?b=c", "https://host.example/", "HTTP://h"})
    EXPECT_TRUE(ParseURL(ok).has_value()) << ok;
  for (std::string_view bad : {"", "http://[::1", "ftp://h/x", "no scheme here", "http://h:99999/"}) {
    auto st = ParseURL(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().What().starts_with("parse " + Quote(bad) + ": ")) << st.error().What();
  }
}

TEST(HttpClient, QueryEscape) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& tc : {Case{"", ""}, Case{"AZaz09-_.~", "AZaz09-_.~"}, Case{"a b", "a+b"},
                         Case{"x/y?z=1&w#", "x%2Fy%3Fz%3D1%26w%23"}, Case{"\xC3\xA9+", "%C3%A9%2B"}})
    EXPECT_EQ(QueryEscape(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace base
