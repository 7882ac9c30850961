/*
 * Drives the client against a directory on the loopback and checks both sides: what the client
 * returns for a given reply, and what the directory received. The reply tests are tables of status
 * and body with the expected value or the start of the expected error. The others cover the
 * report's exact bytes, URL joining, time-outs, cancellation and logging. Error texts are compared
 * literally, so rewording a message or a wrapping prefix in the client breaks tests here.
 */
#include "p2p-vendral/provider/http_provider.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace vendral::provider {
namespace {

// A peer directory on the loopback: answers every request with the reply set by the test
// and records what it was sent.
using Directory = testsupport::HttpServer;

// The default time-out of 0 selects the client's 10 s limit, not an unlimited wait; a test that
// wants no limit passes -1.
std::shared_ptr<HTTPProvider> Make(std::string base_url, int timeout = 0, base::Context ctx = base::Background()) {
  config::ProviderConfig cfg;
  cfg.Enabled = true;
  cfg.BaseURL = std::move(base_url);
  cfg.Timeout = timeout;
  return HTTPProvider::NewHTTPProvider(ctx, cfg);
}

// Sends each reply through both LookupPeer and GetPeer. The two must agree on errors and records,
// and differ only when there is no record: an empty optional from one, ErrNoPeerRecord from the
// other.
TEST(HTTPProvider, GetPeerReplies) {
  Directory dir;
  auto p = Make(dir.URL("/"));
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Compared as a prefix. One ending in ": " stands for a message whose tail comes from the
    // decoder, and the loop then requires that some tail is there.
    std::string err;  // empty: success
    bool record;
  };
  // The 503 case carries a body that would be a valid success, which shows that the HTTP status is
  // judged first. The 100,000 brackets must be refused by the nesting check, whose message names
  // its limit of 64 levels, before the parser sees them.
  const std::vector<Case> cases = {
      {"record", 200,
       R"({"code":0,"message":"","data":{"id":"PEER","addresses":["tcp://198.51.100.7:4000"],"can_relay":true,"relay_addrs":null,"extra":1}})",
       "", true},
      {"any letter case", 200, R"({"Code":0,"DATA":{"ID":"PEER","Addresses":["tcp://198.51.100.7:4000"],"CAN_RELAY":true}})", "",
       true},
      {"null data", 200, R"({"code":0,"message":"","data":null})", "", false},
      {"no data", 200, R"({"code":0})", "", false},
      {"refused", 200, R"({"code":404,"message":"not found"})", "provider returned error code: 404, message: not found", false},
      {"status", 503, R"({"code":0})", "provider returned status code: 503", false},
      {"not json", 200, "<html>oops</html>", "failed to unmarshal response: ", false},
      {"code not a number", 200, R"({"code":"0"})", "failed to unmarshal response: ", false},
      {"data not a record", 200, R"({"code":0,"data":[1]})", "failed to unmarshal response: ", false},
      {"data nested 100,000 deep", 200, R"({"code":0,"data":)" + std::string(100000, '[') + "}",
       "failed to unmarshal response: json: nesting deeper than 64 levels", false},
  };
  for (const auto& tc : cases) {
    dir.Reply(tc.status, tc.body);
    auto got = p->LookupPeer("PEER");
    auto via_interface = p->GetPeer("PEER");
    if (!tc.err.empty()) {
      // An ASSERT, because error() is read right after it and needs a failed result; it ends the
      // whole test, so later cases do not run.
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_TRUE(got.error().What().starts_with(tc.err)) << tc.name << ": " << got.error().What();
      if (tc.err.ends_with(": ")) {
        EXPECT_GT(got.error().What().size(), tc.err.size()) << tc.name;
      }
      ASSERT_FALSE(via_interface.has_value());
      EXPECT_EQ(via_interface.error().What(), got.error().What());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().What();
    // Two levels are checked: the outer result says the query worked, the inner optional says
    // whether a record exists.
    ASSERT_EQ(got->has_value(), tc.record) << tc.name;
    if (!tc.record) {
      ASSERT_FALSE(via_interface.has_value());
      EXPECT_TRUE(via_interface.error().Is(ErrNoPeerRecord)) << tc.name;
      continue;
    }
    const auto& rec = **got;
    EXPECT_EQ(rec.ID, "PEER");
    EXPECT_EQ(rec.Addresses, std::vector<std::string>{"tcp://198.51.100.7:4000"});
    EXPECT_TRUE(rec.CanRelay);
    // Covers both forms of an empty list: the first case sends relay_addrs as null, the second
    // leaves it out.
    EXPECT_TRUE(rec.RelayAddrs.empty());
    ASSERT_TRUE(via_interface.has_value());
    EXPECT_EQ(via_interface->ID, "PEER");
  }
  // The node ID travels as an escaped query value.
  dir.Reply(200, R"({"code":0})");
  // The reply has no data, so this asserts only that the query succeeded; the request it sent is
  // what matters below.
  ASSERT_TRUE(p->LookupPeer("a b/c&d=e").has_value());
  auto last = dir.Requests().back();
  EXPECT_EQ(last.method, "GET");
  // The raw target shows the escaping, with a space as "+" and "/", "&", "=" as %2F, %26, %3D. The
  // next check shows that decoding restores the ID, so "&d=e" does not become a second parameter.
  EXPECT_EQ(last.target, "/provider/get?id=a+b%2Fc%26d%3De");
  EXPECT_EQ(last.Param("id"), "a b/c&d=e");
}

TEST(HTTPProvider, GetSTUNServersReplies) {
  Directory dir;
  auto p = Make(dir.URL());
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> want;
    std::string err;
  };
  // An empty "addr" stays in the list as an empty string and is not skipped. The 404 has an empty
  // body, which would be an unmarshal failure if it were parsed before the status was checked.
  const std::vector<Case> cases = {
      {"list", 200, R"({"code":0,"data":[{"addr":"stun.example:3478"},{"addr":""},{"ADDR":"198.51.100.1:19302"}]})",
       {"stun.example:3478", "", "198.51.100.1:19302"}, ""},
      {"null data", 200, R"({"code":0,"data":null})", {}, ""},
      {"no data", 200, R"({"code":0})", {}, ""},
      {"refused", 200, R"({"code":7,"message":"busy"})", {}, "provider returned error code: 7, message: busy"},
      {"status", 404, "", {}, "provider returned status code: 404"},
      {"not json", 200, "nope", {}, "failed to unmarshal response: "},
      {"not a list", 200, R"({"code":0,"data":{"addr":"x"}})", {}, "failed to unmarshal response: "},
  };
  for (const auto& tc : cases) {
    dir.Reply(tc.status, tc.body);
    auto got = p->GetSTUNServers();
    if (!tc.err.empty()) {
      ASSERT_FALSE(got.has_value()) << tc.name;
      EXPECT_TRUE(got.error().What().starts_with(tc.err)) << tc.name << ": " << got.error().What();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().What();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
  EXPECT_EQ(dir.Requests().back().path, "/provider/stun");
}

TEST(HTTPProvider, ReportPeer) {
  Directory dir;
  auto p = Make(dir.URL());
  config::PeerInfo info;
  info.ID = "SELF";
  info.Addresses = {"tcp://203.0.113.5:4000", "kcp://203.0.113.5:4001"};
  info.CanRelay = true;

  // This body is not JSON, so the report succeeds only if a 200 reply is not parsed.
  dir.Reply(200, "ignored");
  ASSERT_TRUE(p->ReportPeer("unused", info).has_value());
  auto seen = dir.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/provider/report");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  // Compared byte for byte, which fixes the member order as well as the null written for the empty
  // relay list.
  EXPECT_EQ(seen.body,
            R"({"id":"SELF","addresses":["tcp://203.0.113.5:4000","kcp://203.0.113.5:4001"],"can_relay":true,"relay_addrs":null})");

  // Success means exactly 200; another 2xx status is reported with its body.
  dir.Reply(201, "created elsewhere");
  auto st = p->ReportPeer("", info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "provider returned status code: 201, body: created elsewhere");

  // Only the first 64 KiB of a failure's body reach the error.
  dir.Reply(500, std::string(200 * 1024, 'x'));
  st = p->ReportPeer("", info);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "provider returned status code: 500, body: " + std::string(kMaxErrorBody, 'x'));

  // Without a base URL nothing is sent; the queries fail.
  size_t before = dir.Requests().size();
  auto none = Make("");
  EXPECT_TRUE(none->ReportPeer("", info).has_value());
  EXPECT_EQ(none->GetPeer("x").error().What(), "provider base URL not configured");
  EXPECT_EQ(none->GetSTUNServers().error().What(), "provider base URL not configured");
  EXPECT_EQ(dir.Requests().size(), before);
}

TEST(HTTPProvider, URLsAndTimeouts) {
  Directory dir;
  // An empty body is enough, since these calls are reports and a 200 settles them.
  dir.Reply(200, "");
  struct Case {
    std::string base, want_path;
  };
  // Just one trailing slash is dropped: "/api/" and "/api" lead to the same path, but "/api//"
  // keeps one of its two slashes and gives "/api//provider/report".
  for (const Case& tc : {Case{dir.URL(), "/provider/report"}, Case{dir.URL("/"), "/provider/report"},
                         Case{dir.URL("/api/"), "/api/provider/report"}, Case{dir.URL("/api//"), "/api//provider/report"},
                         Case{dir.URL("/api"), "/api/provider/report"}}) {
    ASSERT_TRUE(Make(tc.base)->ReportPeer("", {}).has_value()) << tc.base;
    EXPECT_EQ(dir.Requests().back().path, tc.want_path) << tc.base;
  }
  EXPECT_EQ(Make("http://h/")->BuildURL("/provider/stun"), "http://h/provider/stun");

  for (auto [secs, want] : {std::pair{0, base::Duration(std::chrono::seconds(10))},
                            {3, std::chrono::seconds(3)}, {-1, base::Duration::zero()}})
    EXPECT_EQ(Make(dir.URL(), secs)->RequestTimeout(), want) << secs;

  // The bracket of the IPv6 address is never closed, so parsing the URL fails and the error comes
  // before any connection is tried.
  auto bad = Make("http://[::1");
  EXPECT_TRUE(bad->GetPeer("x").error().What().starts_with("failed to create request to provider: parse ")) << bad->GetPeer("x").error().What();
  EXPECT_TRUE(bad->ReportPeer("", {}).error().What().starts_with("failed to create request to provider: "));
}

TEST(HTTPProvider, HangingDirectoryEndsByTimeoutOrCancellation) {
  Directory dir;
  dir.Hold(true);
  auto timed = Make(dir.URL(), 1);
  auto got = timed->GetSTUNServers();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrTimeout)) << got.error().What();
  // Fixes the whole chain of the message: the client's step, then the method and quoted URL, then
  // the cause.
  EXPECT_EQ(got.error().What(), "failed to query provider stun servers: Get \"" + dir.URL("/provider/stun") + "\": i/o timeout");
  dir.Hold(false);  // the directory answers one request at a time: let the first go
  dir.Hold(true);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto p = Make(dir.URL(), -1, ctx);  // no time-out: only the context can end it
  size_t before = dir.Requests().size();
  // Cancels only after the directory has seen one more request than `before`, so the cancellation
  // meets a report already under way and not one yet to start.
  std::thread canceller([&, cancel = cancel] {
    if (dir.WaitRequests(before + 1).size() > before) cancel();
  });
  auto st = p->ReportPeer("", {});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrCanceled));
  EXPECT_TRUE(st.error().What().starts_with("failed to report peer: Post ")) << st.error().What();
  auto peer = p->GetPeer("x");  // the context is gone: fails at once
  EXPECT_EQ(peer.error().What(), "failed to query provider: Get \"" + dir.URL("/provider/get?id=x") + "\": context canceled");
  dir.Hold(false);
  p->CloseIdleConnections();
}

TEST(HTTPProvider, LogsTheFullPeerIDAtDebug) {
  testsupport::LogCapture logs("debug");
  Directory dir;
  // 42 characters long, so a log line that shortened the ID would not match.
  const std::string id = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop";
  // The reply names another ID, "x", so the expected message also shows that the log carries the
  // ID asked for, not the one received.
  dir.Reply(200, R"({"code":0,"data":{"id":"x"}})");
  ASSERT_TRUE(Make(dir.URL())->GetPeer(id).has_value());
  dir.Reply(200, R"({"code":0,"data":null})");
  (void)Make(dir.URL())->GetPeer(id);
  auto got = logs.Records();
  // Two lookups but one record: the second reply has no data, and a lookup without a record must
  // log nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Module, "provider.http");
  EXPECT_EQ(got[0].Level, "debug");
  EXPECT_EQ(got[0].Message, "Got peer config from provider: peer_id=" + id);
}

}  // namespace
}  // namespace vendral::provider
