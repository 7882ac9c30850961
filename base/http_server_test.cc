#include "base/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/raw_http.h"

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
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    srv_.stop();
    thread_.join();
  }

  base::HttpServer srv_;
  int port_ = 0;
  std::thread thread_;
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

}  // namespace
}  // namespace base
