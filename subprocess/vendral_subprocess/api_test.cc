#include "subprocess/vendral_subprocess/api.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <thread>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/net.h"
#include "tests/support/eventually.h"
#include "tests/support/threads.h"

#include "subprocess/vendral_subprocess/logevents.h"
#include "subprocess/vendral_subprocess/test_server.h"

namespace vendral::subprocess {
namespace {

using json = nlohmann::ordered_json;

struct Call {
  std::string method, path, body;
};

httplib::Result Do(httplib::Client& c, const Call& call) {
  if (call.method == "GET") return c.Get(call.path);
  if (call.method == "DELETE") return c.Delete(call.path);
  return c.Post(call.path, call.body, "application/json");
}

// A daemon with two stored peers and a TUN address, created over the API.
constexpr const char* kCreateBody = R"({"config_path": "ignored.yaml", "config": {
  "tun": {"address": "10.7.0.1/24"},
  "peers": [{"id": "peer-a", "addresses": ["tcp://198.51.100.2:54001"], "can_relay": true,
             "routes": [{"cidr": "10.1.0.0/16", "metric": 1}]},
            {"id": "peer-b", "routes": [{"cidr": "10.3.0.0/16", "metric": 0}]}]}})";

struct Api : ::testing::Test {
  testing::TestServer srv;
  httplib::Client cli = srv.Client();

  void Expect(const Call& call, int status, const std::string& envelope) {
    auto r = Do(cli, call);
    ASSERT_TRUE(r) << call.method << " " << call.path;
    EXPECT_EQ(r->status, status) << call.method << " " << call.path << " " << call.body;
    EXPECT_EQ(r->body, envelope) << call.method << " " << call.path << " " << call.body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << call.path;
  }
};

TEST_F(Api, EveryRouteOnALiveDaemon) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  auto node = srv.Node(0);
  node->cm->connections = {"peer-a"};
  node->known = {"P2P", "198.51.100.2:54001", {"198.51.100.2:54001", "198.51.100.2:55002"}, "", "", ""};
  std::string id = node->mgr->GetNodeID();

  const struct {
    Call call;
    int status;
    std::string envelope;
  } cases[] = {
      {{"GET", "/api/v1/health", ""}, 200, R"({"code":0,"data":{"status":"ok"}})"},
      {{"GET", "/api/v1/daemon/1/state", ""}, 200,
       R"({"code":0,"data":{"state":"running_connected","configured_peers":2,"connected_peers":1,"last_error":null,"listener_errors":[]}})"},
      {{"GET", "/api/v1/daemon/1x/local-id", ""}, 200, R"({"code":0,"data":{"local_id":")" + id + R"("}})"},
      {{"GET", "/api/v1/daemon/1/device", ""}, 200, R"({"code":0,"data":{"name":"tun0","addresses":["10.7.0.1/24"]}})"},
      {{"GET", "/api/v1/daemon/1/peer/known/state", ""}, 200, R"({"code":0,"data":{"state":"P2P"}})"},
      {{"GET", "/api/v1/daemon/1/peer/%20stranger%20/state", ""}, 200, R"({"code":0,"data":{"state":"Disconnected"}})"},
      {{"GET", "/api/v1/daemon/1/peer/known/status", ""}, 200,
       R"({"code":0,"data":{"status":"P2P","best_addr":"198.51.100.2:54001","active_addrs":["198.51.100.2:54001","198.51.100.2:55002"]}})"},
      {{"GET", "/api/v1/daemon/1/peer/stranger/status", ""}, 200,
       R"({"code":0,"data":{"status":"Disconnected","best_addr":"","active_addrs":null}})"},
      {{"GET", "/api/v1/daemon/1/connections", ""}, 200, R"({"code":0,"data":["peer-a"]})"},
      {{"POST", "/api/v1/daemon/1/peer/%20peer-a/routes",
        R"({"Routes": [{"cidr": " 10.1.0.0/16 ", "metric": 0}, {"cidr": "10.5.0.1/24", "metric": 255}, {"cidr": "10.1.0.0/16", "metric": 7}]})"},
       200, R"({"code":0,"data":{"handle":1,"peer_id":"peer-a"}})"},
      {{"POST", "/api/v1/daemon/1/batch-routes", R"({"peers": {"peer-b": [{"cidr": "fd00::/64", "metric": 2}], "peer-c": []}})"},
       200, R"({"code":0,"data":{"handle":1}})"},
      {{"POST", "/api/v1/daemon/1/batch-routes", R"({"peers": {}})"}, 200, R"({"code":0,"data":{"handle":1}})"},
      {{"DELETE", "/api/v1/daemon/1/peer/peer-c/routes", ""}, 200, R"({"code":0,"data":{"handle":1,"peer_id":"peer-c"}})"},
      {{"DELETE", "/api/v1/daemon/1/peer/never-stored/routes", ""}, 200,
       R"({"code":0,"data":{"handle":1,"peer_id":"never-stored"}})"},
      {{"POST", "/api/v1/daemon/1/relay-list", R"({"relays": ["tcp://203.0.113.1:18080"]})"}, 200,
       R"({"code":0,"data":{"handle":1}})"},
      {{"POST", "/api/v1/daemon/1/relay-list", R"({"relays": []})"}, 200, R"({"code":0,"data":{"handle":1}})"},
      {{"POST", "/api/v1/daemon/1/ping/peer-a", ""}, 200, R"({"code":0,"data":{"rtt_ms":12}})"},
      {{"POST", "/api/v1/daemon/1/ping/peer-a", "{}"}, 200, R"({"code":0,"data":{"rtt_ms":12}})"},
      {{"POST", "/api/v1/daemon/1/ping/unreachable", R"({"timeout_ms": 10})"}, 500,
       R"({"code":1,"error":"peer not connected: unreachable"})"},
  };
  for (const auto& c : cases) Expect(c.call, c.status, c.envelope);

  // Routes as stored after the updates above: peer-a kept its address, the later entry for
  // the same prefix won; peer-b kept nothing but its routes were replaced.
  auto r = cli.Get("/api/v1/daemon/1/routes");
  ASSERT_TRUE(r);
  auto data = json::parse(r->body)["data"];
  ASSERT_EQ(data.size(), 2u) << r->body;
  std::map<std::string, std::string> by_id;
  for (const auto& p : data) by_id[p["id"]] = p.dump();
  EXPECT_EQ(by_id["peer-a"],
            R"({"id":"peer-a","addresses":["tcp://198.51.100.2:54001"],"can_relay":true,"relay_addrs":null,"routes":[{"cidr":"10.1.0.0/16","metric":7},{"cidr":"10.5.0.1/24","metric":255}]})");
  EXPECT_EQ(by_id["peer-b"], R"({"id":"peer-b","addresses":null,"can_relay":false,"relay_addrs":null,"routes":[{"cidr":"fd00::/64","metric":2}]})");
  EXPECT_TRUE(node->relay_updates.back().empty());
}

TEST_F(Api, ErrorsOfEveryRoute) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  const std::string closed_first = R"({"code":0,"data":{"handle":2}})";
  Expect({"POST", "/api/v1/daemon", R"({"config": {}})"}, 200, closed_first);
  Expect({"DELETE", "/api/v1/daemon/2", ""}, 200, closed_first);

  const std::string handles[] = {"0", "x", "18446744073709551616"};
  const std::vector<Call> with_handle = {
      {"DELETE", "/api/v1/daemon/{}", ""},
      {"GET", "/api/v1/daemon/{}/state", ""},
      {"GET", "/api/v1/daemon/{}/local-id", ""},
      {"GET", "/api/v1/daemon/{}/device", ""},
      {"GET", "/api/v1/daemon/{}/peer/p/state", ""},
      {"GET", "/api/v1/daemon/{}/peer/p/status", ""},
      {"POST", "/api/v1/daemon/{}/peer/p/routes", R"({"routes": []})"},
      {"DELETE", "/api/v1/daemon/{}/peer/p/routes", ""},
      {"GET", "/api/v1/daemon/{}/routes", ""},
      {"POST", "/api/v1/daemon/{}/relay-list", R"({"relays": []})"},
      {"GET", "/api/v1/daemon/{}/connections", ""},
      {"POST", "/api/v1/daemon/{}/batch-routes", R"({"peers": {}})"},
      {"POST", "/api/v1/daemon/{}/ping/p", ""},
  };
  auto at = [](const Call& c, const std::string& h) {
    Call out = c;
    out.path.replace(out.path.find("{}"), 2, h);
    return out;
  };
  for (const auto& c : with_handle) {
    for (const auto& h : handles) Expect(at(c, h), 400, R"({"code":1,"error":"invalid handle"})");
    Expect(at(c, ""), 400, R"({"code":1,"error":"handle cannot be empty"})");
    if (c.method == "DELETE" && c.path == "/api/v1/daemon/{}") {
      Expect(at(c, "9"), 500, R"({"code":1,"error":"daemon handle 9 not found"})");
    } else {
      Expect(at(c, "9"), 404, R"({"code":1,"error":"daemon handle 9 not found"})");
    }
  }
  // A closed handle: its state and its close come from the archive, the rest is 404.
  Expect({"GET", "/api/v1/daemon/2/state", ""}, 200,
         R"({"code":0,"data":{"state":"stopped","configured_peers":0,"connected_peers":0,"last_error":null,"listener_errors":[]}})");
  Expect({"GET", "/api/v1/daemon/2/local-id", ""}, 404, R"({"code":1,"error":"daemon handle 2 not found"})");

  const std::string bad_peer = R"({"code":1,"error":"peer ID cannot be empty"})";
  const struct {
    Call call;
    int status;
    std::string envelope;  // a trailing '*' matches any rest
  } cases[] = {
      {{"GET", "/api/v1/daemon/1/peer/%20/state", ""}, 400, bad_peer},
      {{"GET", "/api/v1/daemon/1/peer//status", ""}, 400, bad_peer},
      {{"POST", "/api/v1/daemon/1/peer/%20/routes", R"({"routes": []})"}, 400, bad_peer},
      {{"DELETE", "/api/v1/daemon/1/peer/%20/routes", ""}, 400, bad_peer},
      {{"POST", "/api/v1/daemon/1/ping/%20", ""}, 400, bad_peer},
      {{"POST", "/api/v1/daemon/1/batch-routes", R"({"peers": {" ": []}})"}, 400, bad_peer},
      {{"POST", "/api/v1/daemon", "not json"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon", ""}, 400, R"({"code":1,"error":"invalid request: EOF"})"},
      {{"POST", "/api/v1/daemon", "{}"}, 400, R"({"code":1,"error":"config_path cannot be empty"})"},
      {{"POST", "/api/v1/daemon", R"({"config_path": "  "})"}, 400, R"({"code":1,"error":"config_path cannot be empty"})"},
      {{"POST", "/api/v1/daemon", R"({"config": {"tun": {"mtu": "big"}}})"}, 400, R"({"code":1,"error":"invalid config: *)"},
      // Paths outside the program's folders are the caller's fault.
      {{"POST", "/api/v1/daemon", R"({"config_path": "/proc/no-such-dir/node.yaml"})"}, 400,
       R"({"code":1,"error":"config_path \"/proc/no-such-dir/node.yaml\" is outside the folder *)"},
      {{"POST", "/api/v1/daemon/with-options", R"({"config_path": "a.yaml", "options": {"log_mode": {"path": "../x.log"}}})"},
       400, R"({"code":1,"error":"log file \"../x.log\" is outside the folder *)"},
      {{"POST", "/api/v1/daemon", R"({"config": {"log": {"outputs": ["file"], "file_path": "/etc/x.log"}}})"}, 400,
       R"({"code":1,"error":"log file \"/etc/x.log\" is outside the folder *)"},
      {{"POST", "/api/v1/daemon/with-options", "{}"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/with-options", R"({"config_path": " "})"}, 400,
       R"({"code":1,"error":"config_path cannot be empty"})"},
      {{"POST", "/api/v1/daemon/with-options", R"({"config_path": "a.yaml", "options": {"log_mode": {"kind": " File "}}})"},
       400, R"x({"code":1,"error":"invalid log_mode.kind 'File' (supported: stdout_only, file)"})x"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", "{}"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": null})"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": [{"cidr": "10.0.0.0/8", "metric": 1.5}]})"}, 400,
       R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": [{"cidr": "10.0.0.0/8", "metric": 256}]})"}, 400,
       R"({"code":1,"error":"invalid route metric 256"})"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": [{"cidr": "10.0.0.0/8", "metric": -1}]})"}, 400,
       R"({"code":1,"error":"invalid route metric -1"})"},
      {{"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": [{"cidr": " 10.0.0.1 ", "metric": 1}]})"}, 400,
       R"({"code":1,"error":"invalid route cidr \" 10.0.0.1 \": netip.ParsePrefix(\"10.0.0.1\"): no '/'"})"},
      {{"POST", "/api/v1/daemon/1/relay-list", R"({"relays": "tcp://x"})"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/relay-list", "{}"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/batch-routes", "{}"}, 400, R"({"code":1,"error":"invalid request: *)"},
      {{"POST", "/api/v1/daemon/1/batch-routes", R"({"peers": {"peer-a": [{"cidr": "10.0.0.0/8", "metric": 300}]}})"}, 400,
       R"({"code":1,"error":"invalid routes for peer \"peer-a\": invalid route metric 300"})"},
      {{"POST", "/api/v1/daemon/1/ping/p", R"({"timeout_ms": -1})"}, 400, R"({"code":1,"error":"timeout_ms must be \u003e= 0"})"},
      {{"POST", "/api/v1/daemon/2/ping/p", ""}, 404, R"({"code":1,"error":"daemon handle 2 not found"})"},
  };
  for (const auto& c : cases) {
    if (c.envelope.ends_with('*')) {
      auto r = Do(cli, c.call);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << c.call.path << " " << c.call.body;
      EXPECT_TRUE(r->body.starts_with(c.envelope.substr(0, c.envelope.size() - 1)))
          << c.call.path << " " << c.call.body << " -> " << r->body;
      EXPECT_TRUE(r->body.ends_with("\"}")) << r->body;
    } else {
      Expect(c.call, c.status, c.envelope);
    }
  }

  // A refused route update is reported, and nothing of a failing batch is applied.
  auto node = srv.Node(0);
  size_t updates = node->updates.size();
  Expect({"POST", "/api/v1/daemon/1/batch-routes",
          R"({"peers": {"peer-a": [{"cidr": "10.9.0.0/16", "metric": 1}], "peer-b": [{"cidr": "bad", "metric": 1}]}})"},
         400, R"({"code":1,"error":"invalid routes for peer \"peer-b\": invalid route cidr \"bad\": netip.ParsePrefix(\"bad\"): no '/'"})");
  EXPECT_EQ(node->updates.size(), updates);
  node->update_error = "controller is not running";
  Expect({"POST", "/api/v1/daemon/1/peer/p/routes", R"({"routes": []})"}, 500, R"({"code":1,"error":"controller is not running"})");
  Expect({"POST", "/api/v1/daemon/1/batch-routes", R"({"peers": {"p": []}})"}, 500,
         R"({"code":1,"error":"controller is not running"})");
  node->relay_error = "no relay reachable";
  Expect({"POST", "/api/v1/daemon/1/relay-list", R"({"relays": []})"}, 500, R"({"code":1,"error":"no relay reachable"})");

  // Unknown paths and methods: the plain 404 without an envelope.
  for (const Call& c : std::vector<Call>{{"GET", "/api/v1/nothing", ""}, {"GET", "/api/v1/daemon", ""}, {"POST", "/api/v1/health", "{}"}}) {
    auto r = Do(cli, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << c.path;
    EXPECT_EQ(r->body, "404 page not found") << c.path;
  }
}

TEST_F(Api, CreationFailureAndOversizedBody) {
  srv.next_start_error = "failed to create TUN: operation not permitted";
  Expect({"POST", "/api/v1/daemon", R"({"config": {}})"}, 500,
         R"({"code":1,"error":"failed to start controller: failed to create TUN: operation not permitted"})");
  Expect({"GET", "/api/v1/daemon/1/state", ""}, 404, R"({"code":1,"error":"daemon handle 1 not found"})");

  std::string big = R"({"routes": [)" + std::string(kMaxRequestBody, ' ') + "]}";
  auto r = cli.Post("/api/v1/daemon/1/peer/p/routes", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST_F(Api, FailingHandlerAnswers500AndReachesTheStream) {
  srv.server.Http().Get("/api/v1/test/fail", Recover([](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("index out of range [3] with length 2");
  }));
  // Drain what earlier tests of this process may have left.
  std::optional<LogEvent> stale;
  while (LogEventQueue().TryRecv(stale) == base::ChanStatus::kOk) {
  }

  base::Mutex mu;
  base::CondVar cv;
  std::string received;
  bool headers = false;
  std::string content_type, cache;
  auto stream_cli = srv.Client();
  std::thread reader([&] {
    stream_cli.Get(
        "/api/v1/logs/stream",
        [&](const httplib::Response& res) {
          base::MutexLock lk(mu);
          headers = true;
          content_type = res.get_header_value("Content-Type");
          cache = res.get_header_value("Cache-Control");
          cv.notify_all();
          return true;
        },
        [&](const char* data, size_t len) {
          base::MutexLock lk(mu);
          received.append(data, len);
          cv.notify_all();
          return received.find("\n\n") == std::string::npos;  // one event, then leave
        });
  });
  {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.WaitFor(mu, std::chrono::seconds(30), [&] { return headers; })) << "headers come before any event";
    EXPECT_EQ(content_type, "text/event-stream");
    EXPECT_EQ(cache, "no-cache");
  }
  auto r = cli.Get("/api/v1/test/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.empty());
  {
    base::MutexLock lk(mu);
    ASSERT_TRUE(cv.WaitFor(mu, std::chrono::seconds(30), [&] { return received.find("\n\n") != std::string::npos; }));
  }
  reader.join();
  ASSERT_TRUE(received.starts_with("data: ")) << received;
  ASSERT_TRUE(received.ends_with("\n\n")) << received;
  auto ev = json::parse(received.substr(6, received.size() - 8));
  EXPECT_EQ(ev.begin().key(), "level");
  EXPECT_EQ(ev["level"], "panic");
  EXPECT_TRUE(ev["detail"].get<std::string>().starts_with("panic: index out of range [3] with length 2\nstack:\n"));
  EXPECT_EQ(received.find('\n'), received.size() - 2) << "the event is one line";

  // The server goes on serving, and the stream whose client left has ended.
  auto h = cli.Get("/api/v1/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// A body nested far deeper than any request needs (about 200 KB, under the size cap) is refused
// before anything recurses over it, on every route with a body, and the server serves on.
TEST_F(Api, DeeplyNestedBodiesAreRefused) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string refused = R"({"code":1,"error":"invalid request: json: nesting deeper than 64 levels"})";
  const Call calls[] = {
      {"POST", "/api/v1/daemon", R"({"config":)" + deep + "}"},
      {"POST", "/api/v1/daemon", R"({"config":{"tun":)" + deep + "}}"},
      {"POST", "/api/v1/daemon/with-options", R"({"config_path":"x","options":)" + deep + "}"},
      {"POST", "/api/v1/daemon/1/peer/p/routes", R"({"x":)" + deep + R"(,"routes":[]})"},
      {"POST", "/api/v1/daemon/1/batch-routes", R"({"peers":)" + deep + "}"},
      {"POST", "/api/v1/daemon/1/relay-list", R"({"relays":)" + deep + "}"},
  };
  for (const auto& c : calls) Expect(c, 400, refused);
  // The ping ignores a body it cannot read, as it ignores any other bad body.
  Expect({"POST", "/api/v1/daemon/1/ping/peer-a", deep}, 200, R"({"code":0,"data":{"rtt_ms":12}})");
  // Nesting a record needs is fine.
  Expect({"POST", "/api/v1/daemon/1/peer/p/routes", R"({"x":)" + std::string(60, '[') + std::string(60, ']') +
                                                        R"(,"routes":[]})"},
         200, R"({"code":0,"data":{"handle":1,"peer_id":"p"}})");
  Expect({"GET", "/api/v1/daemon/1/state", ""}, 200,
         R"({"code":0,"data":{"state":"running_connecting","configured_peers":2,"connected_peers":0,"last_error":null,"listener_errors":[]}})");
}

// A transport port no listener can have is the record's fault, named by its key; port 0 asks
// the system for one. A listener that failed at start shows in the state beside a running node.
TEST_F(Api, TransportPortsOutOfRangeAndFailedListeners) {
  const struct {
    const char* key;
    int port;
  } bad[] = {{"tcp", 70000}, {"tcp", -1}, {"kcp", 65536}, {"kcp", -65535}, {"websocket", 70000}};
  for (const auto& c : bad) {
    json body = {{"config", {{"transports", {{c.key, {{"enabled", true}, {"port", c.port}}}}}}}};
    Expect({"POST", "/api/v1/daemon", body.dump()}, 500,
           fmt::format(R"x({{"code":1,"error":"failed to load config: failed to validate config: invalid transports.{}.port {}: )x"
                       R"x(must be 0-65535 (0: any free port)"}})x",
                       c.key, c.port));
  }
  {
    base::MutexLock lk(srv.mu);
    EXPECT_TRUE(srv.nodes.empty()) << "a refused record reached a node";
  }

  // A disabled transport's port is never used; 0 and 65535 are ports.
  Expect({"POST", "/api/v1/daemon", R"({"config": {"transports": {"tcp": {"enabled": false, "port": 70000},
          "kcp": {"port": 0}, "websocket": {"port": 65535}}}})"},
         200, R"({"code":0,"data":{"handle":1}})");
  {
    auto node = srv.Node(0);
    base::MutexLock lk(node->mu);
    node->listener_errors = {"tcp: failed to listen on tcp://[::]:51000: address already in use"};
  }
  Expect({"GET", "/api/v1/daemon/1/state", ""}, 200,
         R"({"code":0,"data":{"state":"running_idle","configured_peers":0,"connected_peers":0,"last_error":null,)"
         R"("listener_errors":["tcp: failed to listen on tcp://[::]:51000: address already in use"]}})");
}

// A body that is not JSON is refused in the API's own words with where it broke, on every
// route that reads one: the parser's exception text (its tag, its internals, the caller's
// bytes echoed back) never reaches the reply.
TEST_F(Api, BodiesThatAreNotJSONAreNamedInTheAPIsOwnWords) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  const struct {
    std::string body, error;
  } bodies[] = {
      {"not json", "unexpected 'o' at byte 2"},
      {R"({"routes": tru})", "unexpected '}' at byte 15"},
      {R"("\u00zz")", "unexpected 'z' at byte 6"},
      {std::string("[1,\x01]"), "unexpected 0x01 at byte 4"},
      {R"({"relays":)", "unexpected end of input"},
      {R"({"peers": {"p": [)", "unexpected end of input"},
  };
  const std::string routes[] = {"/api/v1/daemon", "/api/v1/daemon/with-options", "/api/v1/daemon/1/peer/p/routes",
                                "/api/v1/daemon/1/batch-routes", "/api/v1/daemon/1/relay-list"};
  for (const auto& path : routes) {
    for (const auto& b : bodies) {
      Expect({"POST", path, b.body}, 400, R"({"code":1,"error":"invalid request: invalid JSON body: )" + b.error + R"("})");
    }
  }
}

// A ping's timeout reaches the node as given up to a day, and as a day beyond it, never
// overflowing on the way to nanoseconds.
TEST_F(Api, PingTimeoutsAtTheEdges) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  using std::chrono::milliseconds;
  const struct {
    std::string timeout;
    base::Duration want;
  } cases[] = {
      {"0", milliseconds(0)},
      {"1", milliseconds(1)},
      {"86400000", milliseconds(kMaxPingTimeoutMs)},
      {"86400001", milliseconds(kMaxPingTimeoutMs)},
      {"9223372036854", milliseconds(kMaxPingTimeoutMs)},
      {"9223372036855", milliseconds(kMaxPingTimeoutMs)},
      {"9223372036854775807", milliseconds(kMaxPingTimeoutMs)},
      {"18446744073709551615", milliseconds(5000)},  // not an int64: ignored like any bad body
      {"null", milliseconds(5000)},                   // left out: the default, as with no body
      {"", milliseconds(5000)},                       // `{}`
  };
  auto node = srv.Node(0);
  for (const auto& c : cases) {
    const std::string body = c.timeout.empty() ? "{}" : R"({"timeout_ms": )" + c.timeout + "}";
    Expect({"POST", "/api/v1/daemon/1/ping/peer-a", body}, 200, R"({"code":0,"data":{"rtt_ms":12}})");
    base::MutexLock lk(node->cm->mu);
    ASSERT_FALSE(node->cm->ping_timeouts.empty());
    EXPECT_EQ(node->cm->ping_timeouts.back(), c.want) << c.timeout;
  }
  Expect({"POST", "/api/v1/daemon/1/ping/p", R"({"timeout_ms": -9223372036854775808})"}, 400,
         R"({"code":1,"error":"timeout_ms must be \u003e= 0"})");
}

// Raw HTTP over a socket: what a request carries exactly, and a reply read to the end.
std::string RawRequest(int port, const std::string& request) {
  auto c = base::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
  EXPECT_TRUE(c.has_value());
  if (!c) return "";
  auto st = (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  EXPECT_TRUE(st.has_value());
  (void)(*c)->SetReadDeadline(base::SteadyClock::now() + std::chrono::seconds(10));
  std::string out;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// A JSON body of any size is read whole (the library would refuse one over 8 KiB that it parsed
// itself), and a POST without a length has an empty body, answered at once.
TEST_F(Api, BodiesOfAnyLength) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  std::string routes = R"({"routes": [)";
  for (int i = 0; i < 400; i++) routes += fmt::format(R"({{"cidr": "10.{}.{}.0/24", "metric": 1}},)", 20 + i / 250, i % 250);
  routes += R"({"cidr": "10.99.0.0/24", "metric": 1}]})";
  ASSERT_GT(routes.size(), 8192u);
  auto r = cli.Post("/api/v1/daemon/1/peer/p/routes", routes, "Application/JSON; charset=UTF-8");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"code":0,"data":{"handle":1,"peer_id":"p"}})");

  const auto start = std::chrono::steady_clock::now();
  std::string got = RawRequest(srv.server.Port(), "POST /api/v1/daemon/1/peer/p/routes HTTP/1.1\r\n" + testing::kAuthLines +
                                                  "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_TRUE(got.ends_with(R"({"code":1,"error":"invalid request: EOF"})")) << got;
  got = RawRequest(srv.server.Port(), "POST /api/v1/daemon/1/ping/peer-a HTTP/1.1\r\n" + testing::kAuthLines + "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with(R"({"code":0,"data":{"rtt_ms":12}})")) << got;
  got = RawRequest(srv.server.Port(), "DELETE /api/v1/daemon/1 HTTP/1.1\r\n" + testing::kAuthLines + "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.ends_with(R"({"code":0,"data":{"handle":1}})")) << got;
  got = RawRequest(srv.server.Port(), "POST /api/v1/health HTTP/1.1\r\n" + testing::kAuthLines + "Connection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
  EXPECT_TRUE(got.ends_with("404 page not found")) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no wait for a body that never comes";
}

// Only the token's holder may call, and never a web page: a request without the token, one a
// page sends (an Origin, a rebound Host name) or a body as a form or text is refused in the
// envelope before any route runs; nothing is created or deleted.
TEST_F(Api, RefusesStrangersAndWebPages) {
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  const std::string port = std::to_string(srv.server.Port());
  const std::string token = testing::kToken, body = kCreateBody;
  const std::string create = "POST /api/v1/daemon HTTP/1.1\r\nConnection: close\r\n";
  const std::string with_body = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
  const std::string good = "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " + token + "\r\n";
  const std::string wrong = token.substr(0, token.size() - 1) + (token.back() == 'x' ? "y" : "x");
  const std::string unauthorized = R"({"code":1,"error":"unauthorized"})";
  const struct {
    std::string name, request;
    int status;
    std::string reply;
  } cases[] = {
      {"no token", create + "Host: 127.0.0.1\r\nContent-Type: application/json\r\n" + with_body, 401, unauthorized},
      {"wrong token", create + "Authorization: Bearer " + wrong + "\r\nContent-Type: application/json\r\n" + with_body,
       401, unauthorized},
      {"token without its scheme", create + "Authorization: " + token + "\r\nContent-Type: application/json\r\n" + with_body,
       401, unauthorized},
      {"delete without token", "DELETE /api/v1/daemon/1 HTTP/1.1\r\nConnection: close\r\n\r\n", 401, unauthorized},
      {"log stream without token", "GET /api/v1/logs/stream HTTP/1.1\r\nConnection: close\r\n\r\n", 401, unauthorized},
      {"unknown path without token", "GET /api/v1/nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 401, unauthorized},
      {"text from a page", create + good + "Origin: http://evil.example\r\nContent-Type: text/plain\r\n" + with_body, 403,
       R"j({"code":1,"error":"requests from web pages are not allowed (Origin \"http://evil.example\")"})j"},
      {"null origin", "DELETE /api/v1/daemon/1 HTTP/1.1\r\nConnection: close\r\n" + good + "Origin: null\r\n\r\n", 403,
       R"j({"code":1,"error":"requests from web pages are not allowed (Origin \"null\")"})j"},
      {"rebound name", "GET /api/v1/daemon/1/state HTTP/1.1\r\nConnection: close\r\nHost: rebind.evil.example:" + port +
       "\r\nAuthorization: Bearer " + token + "\r\n\r\n", 403,
       R"({"code":1,"error":"host \"rebind.evil.example:)" + port + R"(\" is not allowed"})"},
      {"another port", "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:1\r\nAuthorization: Bearer " +
       token + "\r\n\r\n", 403, R"({"code":1,"error":"host \"127.0.0.1:1\" is not allowed"})"},
      {"text body", create + good + "Content-Type: text/plain\r\n" + with_body, 415,
       R"j({"code":1,"error":"unsupported content type \"text/plain\" (want application/json)"})j"},
      {"form body", create + good + "Content-Type: application/x-www-form-urlencoded\r\n" + with_body, 415,
       R"j({"code":1,"error":"unsupported content type \"application/x-www-form-urlencoded\" (want application/json)"})j"},
      {"body without a type", create + good + with_body, 415,
       R"j({"code":1,"error":"unsupported content type \"\" (want application/json)"})j"},
      {"chunked text", create + good + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       415, R"j({"code":1,"error":"unsupported content type \"text/plain\" (want application/json)"})j"},
      // The loopback names, in any case, with or without the port; the API's own client.
      {"localhost", "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\nHost: LocalHost:" + port +
       "\r\nAuthorization: Bearer " + token + "\r\n\r\n", 200, R"({"code":0,"data":{"status":"ok"}})"},
      {"no body to type", "POST /api/v1/daemon/1/ping/peer-a HTTP/1.1\r\nConnection: close\r\n" + good +
       "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n", 200, R"({"code":0,"data":{"rtt_ms":12}})"},
  };
  for (const auto& c : cases) {
    std::string got = RawRequest(srv.server.Port(), c.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << ": " << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.reply)) << c.name << ": " << got;
    if (c.status != 200) EXPECT_NE(got.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << c.name;
  }
  base::MutexLock lk(srv.mu);
  EXPECT_EQ(srv.nodes.size(), 1u) << "a refused create made a node";
  EXPECT_EQ(srv.registry.LiveCount(), 1u) << "a refused delete closed the daemon";
}

// Clients that hold connections open (log streams, half-sent requests) do not starve the rest.
TEST_F(Api, OpenStreamsAndStalledClientsDoNotStarveOthers) {
  std::vector<base::ConnPtr> held;
  const std::string port = std::to_string(srv.server.Port());
  auto open = [&](const std::string& text) {
    auto c = base::DialTCP(base::Background(), "127.0.0.1:" + port, std::chrono::seconds(10));
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).has_value());
    held.push_back(*c);
  };
  for (int i = 0; i < 100; i++) open("GET /api/v1/logs/stream HTTP/1.1\r\n" + testing::kAuthLines + "\r\n");
  for (int i = 0; i < 100; i++) open("POST /api/v1/daemon HTTP/1.1\r\n" + testing::kAuthLines + "Content-Le");
  for (int i = 0; i < 50; i++) open("POST /api/v1/daemon HTTP/1.1\r\n" + testing::kAuthLines +
                                           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"con");
  ASSERT_TRUE(testsupport::Eventually([] { return OpenLogStreams() == 100; }));

  const auto start = std::chrono::steady_clock::now();
  Expect({"GET", "/api/v1/health", ""}, 200, R"({"code":0,"data":{"status":"ok"}})");
  Expect({"POST", "/api/v1/daemon", kCreateBody}, 200, R"({"code":0,"data":{"handle":1}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (auto& c : held) (void)c->Close();
  EXPECT_TRUE(testsupport::Eventually([] { return OpenLogStreams() == 0; }));
}

// Replies go out without waiting for the client's ACK of their header: every accepted
// connection has TCP_NODELAY (found among this process's sockets by its peer address).
TEST_F(Api, AcceptedConnectionsSendAtOnce) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(srv.server.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string req = "GET /api/v1/health HTTP/1.1\r\n" + testing::kAuthLines + "\r\n";
  ASSERT_EQ(::send(c, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::recv(c, buf, sizeof(buf), 0), 0);  // the server has accepted and answered
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &len), 0);

  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t pl = sizeof(peer);
    if (fd == c || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET ||
        peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr)
      continue;
    int on = 0;
    socklen_t ol = sizeof(on);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &ol), 0);
    EXPECT_NE(on, 0) << "the accepted connection buffers small replies (Nagle)";
    ++found;
  }
  EXPECT_EQ(found, 1);
  ::close(c);
}

// A control server of its own, not serving yet, for cases that set it up or stop it themselves.
struct OwnServer {
  testsupport::TempDir dir;
  Registry registry{Folders{dir.path(), dir.path(), dir.path()}};
  ControlServer server{registry, testing::kToken};
};

// A connected loopback socket to `port`, made as user `uid` (the kernel records a socket's
// owner from the thread that makes it): another local user, as the server sees it.
std::vector<int> DialAs(uid_t uid, int port, size_t n) {
  std::vector<int> fds;
  std::thread([&] {
    (void)::syscall(SYS_setfsuid, uid);
    for (size_t i = 0; i < n; i++) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }).join();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fds;
}

// What came on `fd` within `bound`, up to the end of a reply's head.
std::string Head(int fd, std::chrono::milliseconds bound) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Another local user holding more connections than the API serves at once, each having sent a
// byte of its head, neither keeps the owner's requests waiting nor grows the threads: its
// share is served from the readiness loop, the rest is refused at once. It used to hold a
// thread per connection up to 512, and the owner's requests timed out.
TEST_F(Api, AnotherUsersSlowHeadsLeaveTheOwnerServed) {
  Expect({"GET", "/api/v1/health", ""}, 200, R"({"code":0,"data":{"status":"ok"}})");
  const int threads = testsupport::ThreadCount();
  auto fds = DialAs(65534, srv.server.Port(), 530);
  for (int fd : fds) EXPECT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
  for (int i = 0; i < 3; i++) {
    httplib::Client c = srv.Client();
    // Held behind the other user's connections, the owner's request waited for as long as they
    // stayed (here until the 10 s head deadline); under that, the bound leaves room for a machine
    // too busy to answer in a second or two.
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/api/v1/health");
    ASSERT_TRUE(r) << "the owner's request " << i << " was not answered within 5 s: " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LE(testsupport::ThreadCount(), threads + static_cast<int>(kStrangerThreads)) << testsupport::ThreadNames();
  EXPECT_EQ(Head(fds.back(), std::chrono::seconds(5)).substr(0, 12), "HTTP/1.1 429") << "over the user's share";
  for (int fd : fds) ::close(fd);
}

// A head trickled past its deadline is closed (the API had none: a byte every few seconds held
// a connection for good); a head in time with the token is served.
TEST(ControlServerHead, TrickledPastTheDeadlineIsClosed) {
  OwnServer own;
  auto& server = own.server;
  server.SetHeadTimeout(std::chrono::milliseconds(500));
  ASSERT_TRUE(server.Listen(0));
  base::TaskGroup tasks;
  tasks.Go([&] { (void)server.Serve(); });
  auto fds = DialAs(65534, server.Port(), 1);
  const std::string head = "GET /api/v1/health HTTP/1.1\r\n" + testing::kAuthLines + "X-Pad: " + std::string(200, 'a');
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < head.size() && !closed; i++) {
    if (::send(fds[0], head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    closed = ::poll(&p, 1, 20) > 0 && ::recv(fds[0], &c, 1, MSG_DONTWAIT) <= 0;
  }
  EXPECT_TRUE(closed) << "still open after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                      << " ms";
  ::close(fds[0]);
  httplib::Client c("127.0.0.1", server.Port());
  c.set_bearer_token_auth(testing::kToken);
  auto r = c.Get("/api/v1/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server.Stop();
  tasks.Wait();
}

// The program's exit is not held by its callers: a stop with the client's pooled kept-alive
// connection idle (it held the exit for the kept-alive wait, ~5 s) or a log stream open ends
// within a second.
TEST(ControlServerStop, QuickWithIdleKeptAliveConnections) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "a log stream open" : "an idle kept-alive connection");
    OwnServer own;
    auto& server = own.server;
    ASSERT_TRUE(server.Listen(0));
    base::TaskGroup tasks;
    tasks.Go([&] { (void)server.Serve(); });
    httplib::Client c("127.0.0.1", server.Port());
    c.set_bearer_token_auth(testing::kToken);
    c.set_keep_alive(true);
    auto r = c.Get("/api/v1/health");
    ASSERT_TRUE(r);
    base::TaskGroup reader;
    if (stream) {
      reader.Go([&] { (void)c.Get("/api/v1/logs/stream", [](const char*, size_t) { return true; }); });
      ASSERT_TRUE(testsupport::Eventually([] { return OpenLogStreams() == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    tasks.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    reader.Wait();
  }
}

// Events wait in the queue (the newest 256) until a stream opens; each goes to one stream.
TEST(LogEvents, QueueKeepsTheNewestAndStreamsShareThem) {
  std::optional<LogEvent> stale;
  while (LogEventQueue().TryRecv(stale) == base::ChanStatus::kOk) {
  }
  for (int i = 0; i < 300; i++) EmitLogEvent("panic", "event " + std::to_string(i));
  EXPECT_EQ(LogEventQueue().Len(), kLogEventQueueSize);

  testing::TestServer srv;
  auto read_events = [&](size_t want) {
    std::string got;
    auto c = srv.Client();
    c.Get("/api/v1/logs/stream", [&](const char* data, size_t len) {
      got.append(data, len);
      size_t n = 0;
      for (size_t p = got.find("\n\n"); p != std::string::npos; p = got.find("\n\n", p + 2)) n++;
      return n < want;
    });
    return got;
  };
  std::string got = read_events(kLogEventQueueSize);
  std::string want;
  for (int i = 300 - static_cast<int>(kLogEventQueueSize); i < 300; i++) {
    want += EncodeLogEvent({"panic", "event " + std::to_string(i)});
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(EncodeLogEvent({"panic", "a\nb <&>"}), "data: {\"level\":\"panic\",\"detail\":\"a\\nb \\u003c\\u0026\\u003e\"}\n\n");

  // A client that left ends its stream without taking further events: the next stream gets them.
  auto gone = [&] {
    for (int i = 0; i < 3000 && OpenLogStreams() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return OpenLogStreams() == 0;
  };
  ASSERT_TRUE(gone());
  EmitLogEvent("panic", "after");
  EXPECT_EQ(read_events(1), EncodeLogEvent({"panic", "after"}));
}

// A stop that comes before Serve reaches its accept loop (a signal right after the listen)
// ends it; Serve used to block for good and the daemon never exited.
TEST(ControlServerStop, StopBeforeOrJustAfterServe) {
  for (bool stop_first : {true, false}) {
    for (int i = 0; i < 20; i++) {
      SCOPED_TRACE(stop_first ? "stop before serve" : "stop just after serve began");
      OwnServer own;
      auto& server = own.server;
      ASSERT_TRUE(server.Listen(0));
      base::TaskGroup tasks;
      base::Status served = base::Fail("not served");
      if (stop_first) server.Stop();
      tasks.Go([&] { served = server.Serve(); });
      server.Stop();
      tasks.Wait();
      EXPECT_TRUE(served) << served.error().Message();
      EXPECT_FALSE(base::DialTCP(base::Background(), fmt::format("127.0.0.1:{}", server.Port()), std::chrono::seconds(10)));
    }
  }
}

TEST(Handles, Parsing) {
  const struct {
    std::string in;
    std::optional<uint64_t> want;
  } cases[] = {
      {"7", 7}, {"7x", 7}, {"  12", 12}, {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt}, {"x7", std::nullopt}, {"-1", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = ParseHandle(c.in);
    if (c.want) {
      ASSERT_TRUE(h) << c.in;
      EXPECT_EQ(*h, *c.want) << c.in;
    } else {
      ASSERT_FALSE(h) << c.in;
      EXPECT_EQ(h.error().Message(), "invalid handle") << c.in;
    }
  }
  EXPECT_EQ(ParseHandle("").error().Message(), "handle cannot be empty");
}

}  // namespace
}  // namespace vendral::subprocess
