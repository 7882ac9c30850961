// The host's HTTP side with a small dispatcher: the built files, the token, calls and their
// failures, the log, and events in order over a real event stream.
#include "tests/tools/ui_host/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "frontend/embedded.h"
#include "tests/support/eventually.h"

namespace pellora::uihost {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so the host's log, its events and the run counter
// start empty every time. Tests may therefore compare whole lists and need no clean-up between
// them.
class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Start()); }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", host_.Port());
    c.set_read_timeout(20, 0);
    return c;
  }
  httplib::Headers Auth(const std::string& token) { return {{"X-Pellora-Token", token}}; }

  // Atomic because the dispatcher runs on the server's worker threads while the test thread reads
  // it. It stands before the host so that it is destroyed after it, and a late call still finds
  // the counter.
  std::atomic<int> runs_{0};
  UiHost host_{[this](const std::string& method, const json& args) -> base::Result<std::string> {
                 ++runs_;
                 // The arguments are spliced in as JSON, so [1] comes back as a list under "Date"
                 // and not as quoted text.
                 if (method == "Echo") return R"({"Code":1,"Msg":"获取成功","Date":)" + args.dump() + "}";
                 if (method == "NetdiskPort") return std::string("18090");
                 return std::unexpected(base::Error("unknown method " + method));
               },
               {.port = 0, .token = "t0ken"}};
};

TEST_F(UiHostTest, ServesTheBuiltFilesAndThePageOnlyWithTheToken) {
  auto c = Client();
  ASSERT_FALSE(frontend::Files().empty());
  for (const auto& f : frontend::Files()) {
    // The page is left out because it needs the token and is served with the bridge script added,
    // so its bytes differ from the built file.
    if (f.path == "/index.html") continue;
    auto r = c.Get(std::string(f.path));
    ASSERT_TRUE(r) << f.path;
    EXPECT_EQ(r->status, 200) << f.path;
    EXPECT_EQ(r->body, f.body) << f.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.contentType) << f.path;
  }
  struct Case {
    std::string target;
    int status;
  };
  // "t0ke" is a true prefix of the token and fails on its length. The unknown file gives 404
  // without a token because the asset is looked up before the token is checked.
  for (const auto& tc : std::vector<Case>{{"/", 403}, {"/?token=wrong", 403}, {"/?token=t0ke", 403},
                                          {"/?token=t0ken", 200}, {"/index.html?token=t0ken", 200},
                                          {"/no/such.js", 404}}) {
    SCOPED_TRACE(tc.target);
    auto r = c.Get(tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status != 200) continue;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    // The page's own markup follows the bridge, which comes first in <head>.
    auto script = r->body.find("<head><script>(function () {");
    EXPECT_NE(script, std::string::npos);
    EXPECT_NE(r->body.find("const token = \"t0ken\""), std::string::npos);
    EXPECT_LT(script, r->body.find("<script type=\"module\""));
  }
  EXPECT_EQ(host_.Log()["calls"], json::array());
}

TEST_F(UiHostTest, CallsReplyTheDispatchersTextAndFailuresRunNothingOrCarryTheError) {
  auto c = Client();
  struct Case {
    const char* name;
    std::string token, body;
    int status;
    std::string reply;
    bool runs;
  };
  // The large body exceeds the limit for one call but stays below the server's payload limit of
  // twice that, so the call parser answers it and not the HTTP library. "t0kem" has the right
  // length and differs in the last character only, which takes the comparison through its whole
  // loop.
  const Case cases[] = {
      {"a Result", "t0ken", R"({"method":"Echo","args":[1,"二"]})", 200, R"({"Code":1,"Msg":"获取成功","Date":[1,"二"]})", true},
      {"a bare number", "t0ken", R"({"method":"NetdiskPort"})", 200, "18090", true},
      {"the dispatcher's error", "t0ken", R"({"method":"Nope","args":[]})", 422, "unknown method Nope", true},
      {"arguments not a list", "t0ken", R"({"method":"Echo","args":{}})", 400, "Echo: arguments must be a list", false},
      {"not a call", "t0ken", "[]", 400, "malformed call", false},
      {"too large", "t0ken", R"({"method":"Echo","args":[")" + std::string(app::kMaxCallBytes, 'x') + "\"]}", 400,
       "call too large", false},
      {"no token", "", R"({"method":"Echo"})", 403, "ui_host: token missing or wrong", false},
      {"wrong token", "t0kem", R"({"method":"Echo"})", 403, "ui_host: token missing or wrong", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The counter runs on across the cases, so each one is judged by the difference it makes.
    const int before = runs_;
    auto r = c.Post("/__host/call", Auth(tc.token), tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.reply);
    EXPECT_EQ(runs_ - before, tc.runs ? 1 : 0);
  }
  // Requests refused for their token or form return before anything is logged, which leaves three
  // of the eight. Absent arguments are logged as an empty list, and the reply 18090 as a number
  // because the log keeps parsed JSON.
  EXPECT_EQ(host_.Log()["calls"], json::parse(R"([
    {"method":"Echo","args":[1,"二"],"reply":{"Code":1,"Msg":"获取成功","Date":[1,"二"]}},
    {"method":"NetdiskPort","args":[],"reply":18090},
    {"method":"Nope","args":[],"error":"unknown method Nope"}])"));
}

TEST_F(UiHostTest, OutsideOperationsAreRecordedNotRun) {
  auto c = Client();
  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/__host/open", R"({"url":"http://192.168.1.1"})", 200},
      {"/__host/open", R"({"url":"file:///etc/passwd"})", 400},
      {"/__host/open", R"({"url":7})", 400},
      {"/__host/copy", R"({"text":"203.0.113.7"})", 200},
      {"/__host/copy", R"({})", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = c.Post(tc.path, Auth("t0ken"), tc.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
  }
  // The token is checked before the body is read, so this text must not turn up in the list
  // compared below.
  auto r = c.Post("/__host/copy", Auth("x"), R"({"text":"stolen"})", "application/json");
  EXPECT_EQ(r->status, 403);
  auto log = host_.Log();
  EXPECT_EQ(log["opened"], json::array({"http://192.168.1.1"}));
  EXPECT_EQ(log["copied"], json::array({"203.0.113.7"}));
  auto fromHttp = c.Get("/__host/log?token=t0ken");
  ASSERT_TRUE(fromHttp);
  EXPECT_EQ(json::parse(fromHttp->body)["copied"], log["copied"]);
  EXPECT_EQ(c.Get("/__host/log")->status, 403);
}

TEST_F(UiHostTest, EventsArriveInOrderOnEveryStreamFromItsStart) {
  // It takes index 0 in the host's event list. A stream opened later starts at the list's size,
  // here 1, and so skips it.
  host_.SendMsg("change", "9");  // before any stream: nobody hears it
  constexpr int kEvents = 300;
  auto listen = [&](std::vector<json>& got) {
    auto c = Client();
    std::string buf;
    c.Get("/__host/events?token=t0ken", [&](const char* data, size_t n) {
      buf.append(data, n);
      // A network chunk may hold part of a frame or several. Complete frames are cut off at the
      // blank line, and an unfinished tail waits in the buffer for the next chunk.
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        std::string frame = buf.substr(0, end);
        // The opening line and the keep-alives are comments that begin with a colon, so they are
        // not counted as events.
        if (frame.starts_with("data: ")) got.push_back(json::parse(frame.substr(6)));
      }
      // Returning false makes the client drop the connection, the only way this otherwise endless
      // request ends well.
      return got.size() < kEvents;
    });
  };
  std::vector<json> a, b;
  std::thread ta([&] { listen(a); }), tb([&] { listen(b); });
  // The host raises the stream count under the same lock that fixes a stream's starting index, so
  // a count of 2 means neither listener can miss the next event. One that did would wait for its
  // 300th event for good.
  ASSERT_TRUE(vendral::testsupport::Eventually([&] { return host_.Log()["streams"] == 2; }));
  // The reply is sent after the event is queued, so "drop" precedes everything the thread below
  // sends.
  EXPECT_EQ(Client().Post("/__host/emit", Auth("t0ken"), R"({"name":"drop","payload":["/tmp/a b"]})", "application/json")->status,
            200);
  std::thread from([&] {
    // Odd numbers go out as JSON numbers and even ones as text, 1 and then "2", so both order and
    // type are checked. With "drop" this makes 300 events.
    for (int i = 1; i < kEvents; ++i) host_.SendMsg(i % 2 ? "downLoad" : "change", i % 2 ? json(i) : json(std::to_string(i)));
  });
  from.join();
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), size_t(kEvents));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], json::parse(R"({"name":"drop","payload":["/tmp/a b"]})"));
  for (int i = 1; i < kEvents; ++i) EXPECT_EQ(a[i]["payload"], i % 2 ? json(i) : json(std::to_string(i))) << i;
  EXPECT_EQ(host_.Log()["events"].size(), size_t(kEvents + 1)) << "the one nobody heard is logged too";
  // The host learns that a listener has left when a write fails, which can take until the next
  // keep-alive, so the count drops with a delay.
  EXPECT_TRUE(vendral::testsupport::Eventually([&] { return host_.Log()["streams"] == 0; }));
}

}  // namespace
}  // namespace pellora::uihost
