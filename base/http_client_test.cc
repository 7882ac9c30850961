/*
 * Runs the client against a small HTTP server on the local machine and checks replies, body caps,
 * time-outs, cancellation, streaming and the URL helpers. The tests set up routes, or hold replies
 * back to make a request hang, then compare the reply or the exact error text. Where the order of
 * events matters they wait for a state, such as a request having arrived or a piece having been
 * received, instead of sleeping. The URL tests at the end need no server.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "tests/support/http_server.h"

namespace base {
namespace {

using vendral::testsupport::HttpServer;

TEST(HttpClient, GetAndPostReachTheServerAndReturnTheReply) {
  HttpServer s([](httplib::Server& srv) {
    srv.Get("/thing", [](const httplib::Request& r, httplib::Response& w) {
      w.status = 404;
      w.set_header("X-Reply", "yes");
      w.set_content("q=" + r.get_param_value("q") + " h=" + r.get_header_value("X-Test"), "text/plain");
    });
    srv.Post("/push", [](const httplib::Request& r, httplib::Response& w) {
      w.set_content(r.get_header_value("Content-Type") + "|" + r.body + "|" + r.get_header_value("Expect"), "text/plain");
    });
  });
  HttpClient c;
  // The value travels as a+b%26c and the server decodes it back to a b&c; unescaped, the & would
  // have started a second parameter.
  auto g = c.Get(Background(), s.URL("/thing?q=") + QueryEscape("a b&c"), {{"X-Test", "1"}});
  ASSERT_TRUE(g.has_value()) << g.error().What();
  EXPECT_EQ(g->status, 404);  // a status is the caller's business, not an error
  EXPECT_EQ(g->body, "q=a b&c h=1");
  EXPECT_EQ(g->Header("x-reply"), "yes");

  std::string big(5000, 'x');  // large enough that curl would ask for "100 Continue"
  auto p = c.PostJSON(Background(), s.URL("/push"), big);
  ASSERT_TRUE(p.has_value()) << p.error().What();
  EXPECT_EQ(p->status, 200);
  // Nothing after the last bar means that no Expect header was sent.
  EXPECT_EQ(p->body, "application/json|" + big + "|");

  // The kept-alive connection is reused and survives dropping the idle ones.
  c.CloseIdleConnections();
  auto again = c.Get(Background(), s.URL("/thing"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "q= h=");
}

// The reply has 100,000 bytes. A request cap of 0 falls back to the client's 1,000, 65,536 raises
// that limit but still cuts, and 200,000 lets the whole body through unmarked.
TEST(HttpClient, BodyBeyondTheCapIsCutAndMarked) {
  HttpServer s([](httplib::Server& srv) {
    srv.Get("/big", [](const httplib::Request&, httplib::Response& w) { w.set_content(std::string(100000, 'z'), "text/plain"); });
  });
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

// Ends a hanging request in two ways, told apart by the wrapped error and the exact text. The
// final count of two covers the timed-out and the cancelled request, so the third call did not
// reach the server.
TEST(HttpClient, TimeOutAndCancellationEndAHangingRequest) {
  HttpServer s;
  s.Hold(true);  // every request hangs

  HttpClient timed({.timeout = std::chrono::milliseconds(200)});
  auto r = timed.Get(Background(), s.URL("/hang"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
  EXPECT_EQ(r.error().What(), "Get \"" + s.URL("/hang") + "\": i/o timeout");
  s.Hold(false);  // the server answers one request at a time: let the first go
  s.Hold(true);

  HttpClient c;
  auto [ctx, cancel] = WithCancel(Background());
  // Waits until the server has seen two requests, the timed-out one and the one below, so the
  // cancel strikes a call already under way.
  std::thread canceller([&, cancel = cancel] {
    if (s.WaitRequests(2).size() == 2) cancel();
  });
  auto r2 = c.Get(ctx, s.URL("/hang"));
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrCanceled)) << r2.error().What();
  EXPECT_EQ(r2.error().What(), "Get \"" + s.URL("/hang") + "\": context canceled");

  // An already cancelled context sends nothing.
  auto r3 = c.PostJSON(ctx, s.URL("/hang"), "{}");
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().What(), "Post \"" + s.URL("/hang") + "\": context canceled");
  EXPECT_EQ(s.Requests().size(), 2u);
}

TEST(HttpClient, StreamHandsOverPiecesAsTheyArriveUntilTheEndOrACancel) {
  // Each piece is written only once the client has the one before: a client that waited
  // for the whole body would hang here.
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  HttpServer s([&](httplib::Server& srv) {
    srv.Get("/events", [&](const httplib::Request& r, httplib::Response& w) {
      const bool endless = r.has_param("endless");
      // Called once per piece, with n counting the pieces of one reply. It holds mu while it
      // writes, so on_body can record the piece once the wait below lets go of the lock.
      w.set_chunked_content_provider("text/event-stream", [&, endless, n = 0](size_t, httplib::DataSink& sink) mutable {
        std::unique_lock lk(mu);
        if (!endless && n == 3) {
          sink.done();
          return true;
        }
        std::string piece = "p" + std::to_string(n++) + ";";
        if (!sink.write(piece.data(), piece.size())) return false;
        // The next piece waits until the client has this one (or gave up).
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.ends_with(piece) || endless; }) &&
               (!endless || sink.is_writable());
      });
    });
  });
  HttpClient c({.timeout = std::chrono::milliseconds(1)});  // a stream ignores the overall limit
  HttpRequest req;
  req.url = s.URL("/events");
  int status = 0;
  auto on_body = [&](int st, std::string_view piece) {
    std::lock_guard lk(mu);
    status = st;
    got.append(piece);
    cv.notify_all();
    return true;
  };
  auto r = c.Stream(Background(), req, on_body);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, "p0;p1;p2;");
  EXPECT_EQ(status, 200);

  // A stream that never ends: the context ends it, and so does the callback's false.
  req.url = s.URL("/events?endless=1");
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lk(mu);
    got.clear();
  }
  auto cancelling = [&, cancel = cancel](int st, std::string_view piece) {
    // The first pieces have 3 bytes, so the text passes 20 bytes with the seventh, at 21.
    // Returning true even then leaves the context as the one cause of the end.
    if (on_body(st, piece) && got.size() > 20) cancel();
    return true;
  };
  auto r2 = c.Stream(ctx, req, cancelling);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrCanceled)) << r2.error().What();

  int pieces = 0;
  // The first call tests 1 < 2 and goes on, the second 2 < 2 and stops. A count of exactly 2 shows
  // that no piece follows the false.
  auto r3 = c.Stream(Background(), req, [&](int, std::string_view) { return ++pieces < 2; });
  ASSERT_TRUE(r3.has_value()) << r3.error().What();
  EXPECT_EQ(pieces, 2);

  // An exception from the callback comes back to the caller, out of libcurl's frames.
  EXPECT_THROW((void)c.Stream(Background(), req, [](int, std::string_view) -> bool { throw std::runtime_error("bad"); }),
               std::runtime_error);
}

// The 1 MiB body has to be sent in full before the 200 ms begin. The message differs from that of
// the overall limit, yet both wrap ErrTimeout.
TEST(HttpClient, HeaderTimeOutEndsARequestWhoseReplyDoesNotStart) {
  HttpServer s;
  s.Hold(true);
  HttpClient c({.header_timeout = std::chrono::milliseconds(200)});
  auto r = c.PostJSON(Background(), s.URL("/slow"), std::string(1 << 20, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().What();
  EXPECT_EQ(r.error().What(), "Post \"" + s.URL("/slow") + "\": timeout awaiting response headers");
  s.Hold(false);
  // Once the headers came, the body has no limit of its own.
  auto ok = c.Get(Background(), s.URL("/fine"));
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpClient, UnreachableServerIsATransportError) {
  int port;
  {
    HttpServer s;  // take a free port, then close it
    // Strips the fixed front of the base URL, leaving the port's digits. The server is gone at the
    // closing brace, before the call below.
    port = std::stoi(s.URL("").substr(std::string("http://127.0.0.1:").size()));
  }
  HttpClient c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = c.Get(Background(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().What().starts_with("Get \"" + url + "\": ")) << r.error().What();
  // The client allows http and https alone, so this fails whether or not a server is there.
  auto bad = c.Get(Background(), "ftp://127.0.0.1/x");
  EXPECT_FALSE(bad.has_value());
}

TEST(HttpClient, ParseURL) {
  for (std::string_view ok : {"http://127.0.0.1:8080/a?b=c", "https://host.example/", "HTTP://h"})
    EXPECT_TRUE(ParseURL(ok).has_value()) << ok;
  // An empty string, an unclosed IPv6 bracket, a well-formed URL of another scheme, a string with
  // blanks, and a port above 65,535.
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
  // The last case holds a two-byte UTF-8 letter, escaped byte by byte, and a literal plus, which
  // must become %2B or it would be read as a blank.
  for (const Case& tc : {Case{"", ""}, Case{"AZaz09-_.~", "AZaz09-_.~"}, Case{"a b", "a+b"},
                         Case{"x/y?z=1&w#", "x%2Fy%3Fz%3D1%26w%23"}, Case{"\xC3\xA9+", "%C3%A9%2B"}})
    EXPECT_EQ(QueryEscape(tc.in), tc.want) << tc.in;
}

TEST(HttpClient, URLsAreSplitAndResolvedAsLibcurlReadsThem) {
  struct Split {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  };
  for (auto c : std::vector<Split>{{"HTTPS://Dl.Example.com:8443/a?b", "https", "Dl.Example.com", "8443"},
                                   {"https://[::1]/x", "https", "::1", ""},
                                   {"https:///a", "https", "a", ""}}) {
    auto p = SplitURL(c.url);
    ASSERT_TRUE(p) << c.url;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
  EXPECT_FALSE(SplitURL("not a url"));
  EXPECT_FALSE(SplitURL("https://:443/a"));

  struct Resolve {
    const char* ref;
    const char* want;
  };
  // Against /a/b, a bare c replaces the last segment, ../c climbs one level higher, and a full URL
  // ignores the base.
  for (auto c : std::vector<Resolve>{{"/b/c", "https://h:1/b/c"},
                                     {"c", "https://h:1/a/c"},
                                     {"../c?q=1", "https://h:1/c?q=1"},
                                     {"http://other/x", "http://other/x"}}) {
    auto r = ResolveURL("https://h:1/a/b", c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace base
