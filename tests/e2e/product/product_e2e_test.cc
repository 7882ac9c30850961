// The whole product, used as a person uses it: three desktop clients in their own network
// namespaces, each a real `Pellora` with its own core daemon and tunnel helper, joined through
// the cloud double; everything is done through the windows' pages and checked through what a
// person sees and the files the product keeps. The steps run in sequence on one topology; after
// each one every client's databases must pass `PRAGMA integrity_check`.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/product/world.h"
#include "tests/support/eventually.h"

namespace pellora::e2e {
namespace {

using nlohmann::json;

constexpr const char* kNetworkCode = "E2ETEST01";
constexpr const char* kNetworkUuid = "u-e2e";
// The port a core daemon serves relay links on (its configuration's default).
constexpr int kRelayPort = 54003;

json Seed() {
  return json::parse(R"({"networks": [{"uuid": "u-e2e", "identifier": "E2ETEST01", "name": "e2e", "id": 7,
                                        "subnet": "10.26.7.0/24", "status": "online", "relays": []}],
                         "harmless_push": false, "member_pushes": true})");
}

std::string ShotDir() {
  const char* d = std::getenv("PRODUCT_E2E_SHOTS");
  std::string dir = d && *d ? d : PRODUCT_E2E_SHOTS;
  std::filesystem::create_directories(dir);
  return dir;
}

// Every client's databases open and whole.
void CheckAll(World& w, const std::vector<std::string>& names, const std::string& step) {
  for (const auto& n : names) {
    auto st = w[n].CheckDatabases();
    EXPECT_TRUE(st) << step << ", client " << n << ": " << st.error().Message();
  }
}

// A `Result` reply with Code 1.
::testing::AssertionResult Succeeded(const base::Result<json>& r) {
  if (!r) return ::testing::AssertionFailure() << r.error().Message();
  if (!r->is_object() || r->value("Code", 0) != 1) return ::testing::AssertionFailure() << r->dump();
  return ::testing::AssertionSuccess();
}

// Ports a client must have left behind when it ended: the core daemon's, the tunnel helper's
// and the disk's.
// The page's cloud link: the connection up, and with `stream` the control stream too.
::testing::AssertionResult CloudLinkUp(Client& c, bool stream = false) {
  json link;
  if (ts::Eventually([&] {
        auto l = c.Page().Call("GetLinkState");
        if (!l) return false;
        link = *l;
        return link["Date"].value("grpc", false) && (!stream || link["Date"].value("stream", false));
      }, std::chrono::seconds(120)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "link state " << link.dump();
}

std::vector<int> Listening(const std::string& ns) {
  std::vector<int> ports;
  std::string out = ts::Output({"ip", "netns", "exec", ns, "ss", "-Htln"});
  std::regex re(R"(:(\d+)\s)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    ports.push_back(std::stoi((*it)[1]));
  return ports;
}

// Established TCP connections from the namespace to `address` (host:port), as `ss` lists them.
std::string RelayLinks(const std::string& ns, const std::string& address) {
  return ts::Output({"ip", "netns", "exec", ns, "ss", "-Htn", "state", "established", "dst", address});
}

// An HTTP GET from inside a namespace (from the address `source`, when given): what curl
// printed, then the status (" 403").
std::string GetFrom(const std::string& ns, const std::string& url, const std::string& source = "") {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "curl", "-s", "--max-time", "10", "-w", " %{http_code}", url};
  if (!source.empty()) argv.insert(argv.end(), {"--interface", source});
  return ts::Output(argv);
}

// Every audit record a disk kept (one JSON object a line, one file a day below data/records).
std::vector<json> AuditRecords(const Client& c) {
  std::vector<json> out;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(c.Base() + "/data/records", ec)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
  }
  return out;
}

// The last `n` lines of each of a client's logs (every ".log" below its folders) that speak of
// its paths: what a failed wait for a path's mode is read against, the folders being gone once
// the test ends.
std::string PathLog(const Client& c, size_t n = 60) {
  static const std::regex about("primary|[Rr]elay|[Dd]irect|hole punch|stale pong|Migration");
  std::string out;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(fs::path(c.Base()).parent_path(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::vector<std::string> lines;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, about)) lines.push_back(std::move(line));
    if (lines.empty()) continue;
    out += "-- " + it->path().string() + "\n";
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  }
  return out;
}

class Product : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
    auto w = World::Create({.prefix = "pr" + std::to_string(::getpid()),
                            .names = names_,
                            .programs = {PELLORA_EXE, VENDRAL_SUBPROCESS_BIN, OSSELHOST_BIN, CLOUD_DOUBLE_BIN, DRAG_LIBRARY},
                            .seed = Seed()});
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
  }

  World& w() { return *world_; }

  const std::vector<std::string> names_ = {"a", "b", "c"};
  std::unique_ptr<World> world_;
};

TEST_F(Product, EndToEnd) {
  const std::string shots = ShotDir();

  // Start: the three clients come up side by side, each with its pages and children.
  {
    std::vector<std::future<base::Status>> starts;
    for (const auto& n : names_)
      starts.push_back(std::async(std::launch::async, [&, n] { return w().Start(n); }));
    for (size_t i = 0; i < starts.size(); ++i) {
      auto st = starts[i].get();
      ASSERT_TRUE(st) << "start " << names_[i] << ": " << st.error().Message();
    }
    for (const auto& n : names_) {
      auto v = w()[n].Page().Call("GetVersion");
      ASSERT_TRUE(Succeeded(v)) << n;
      EXPECT_TRUE(w()[n].Screenshot(shots + "/start-" + n + ".png"));
    }
    CheckAll(w(), names_, "start");
  }

  // Whether this build's page reaches the client's services (not only the stand-in page).
  auto state = w()["a"].Page().Call("GetNowState");
  const bool services = state.has_value();
  std::string why = services ? "" : state.error().Message();

  if (services) {
    // Join: A and B join network N by its code through the page, as a person types it.
    std::map<std::string, std::string> vip;
    for (const std::string n : {"a", "b"}) {
      auto& c = w()[n];
      ASSERT_TRUE(Succeeded(c.Page().Call("SetGrpcAddress", {w().CloudAddress()}))) << n;
      // A call fails at once while the cloud connection is down, and its first attempt has 1 s
      // for TCP and TLS: on a loaded machine that can run out, and the next attempt comes
      // after the back-off. The page shows the link; a person joins once it is up.
      EXPECT_TRUE(CloudLinkUp(c)) << n;
      auto login = c.Page().Call("Login", {kNetworkCode});
      ASSERT_TRUE(Succeeded(login)) << n;
      EXPECT_EQ((*login)["Msg"], "连接成功");
      auto now = c.Page().Call("GetNowState");
      ASSERT_TRUE(Succeeded(now));
      EXPECT_EQ((*now)["Date"], 2) << n;
      EXPECT_TRUE(ts::Eventually([&] {
        auto t = c.Page().Text();
        return t && t->find("组网已连接") != std::string::npos;
      })) << n << " never shows 组网已连接";
      // Its own address, as its member list shows it on its own row.
      EXPECT_TRUE(ts::Eventually([&] { return !(vip[n] = c.VirtualAddress()).empty(); })) << n;
      EXPECT_TRUE(vip[n].rfind("10.26.7.", 0) == 0) << n << ": " << vip[n];
      EXPECT_TRUE(c.Screenshot(shots + "/joined-" + n + ".png"));
    }
    ASSERT_FALSE(vip["a"].empty() || vip["b"].empty());
    // The member list on A shows B online with a latency.
    json bRow;
    EXPECT_TRUE(ts::Eventually([&] {
      auto list = w()["a"].Page().Call("GetNetList");
      if (!list || !(*list)["Date"].is_array()) return false;
      for (const auto& row : (*list)["Date"])
        if (!row.value("local", true) && Client::RowAddress(row) == vip["b"]) bRow = row;
      return bRow.value("status", "") == "在线" && bRow.value("linkStatus", false) &&
             std::regex_match(bRow.value("rtt", ""), std::regex(R"(\d+)"));
    }, std::chrono::seconds(60))) << bRow.dump();
    // Traffic crosses the tun adapters both ways.
    EXPECT_TRUE(ts::Eventually([&] { return ts::Run({"ip", "netns", "exec", w()["a"].Ns(), "ping", "-c", "1", "-W", "1", vip["b"]}) == 0; },
                               std::chrono::seconds(60)));
    EXPECT_EQ(ts::Run({"ip", "netns", "exec", w()["b"].Ns(), "ping", "-c", "3", "-i", "0.2", "-W", "2", vip["a"]}), 0);
    {
      auto server = ts::Process::Start({"ip", "netns", "exec", w()["b"].Ns(), "iperf3", "-s", "-1", "-B", vip["b"]});
      ASSERT_TRUE(server) << server.error().Message();
      EXPECT_TRUE(ts::Eventually([&] {
        return ts::Run({"ip", "netns", "exec", w()["a"].Ns(), "iperf3", "-c", vip["b"], "-t", "10", "--connect-timeout", "2000"}) == 0;
      }, std::chrono::seconds(60)));
    }
    CheckAll(w(), names_, "join");
    auto pings = [&](const std::string& from, const std::string& to) {
      return ts::Eventually([&] { return ts::Run({"ip", "netns", "exec", w()[from].Ns(), "ping", "-c", "1", "-W", "1", vip[to]}) == 0; },
                            std::chrono::seconds(120));
    };

    // ---- Disk across the mesh ------------------------------------------------------------
    // B shares its disk (the page's switch). A moves a large file into it over B's virtual
    // address with the disk's transfer client (the one `NetdiskUpload` runs, here aimed at B
    // instead of A's own disk) and takes it back; the bytes, B's copy and B's audit records are
    // checked, A's disk page lists the file on B's disk, and C, no member, is refused.
    {
      auto& a = w()["a"];
      auto& b = w()["b"];
      auto port = b.Page().Call("NetdiskPort");
      ASSERT_TRUE(port && port->is_number_integer() && port->get<int>() > 0) << (port ? port->dump() : port.error().Message());
      const std::string diskB = vip["b"] + ":" + std::to_string(port->get<int>());
      // B admits A once the cloud has told it who the members are (its pushed member list).
      std::string seen;
      EXPECT_TRUE(ts::Eventually([&] { return (seen = GetFrom(a.Ns(), "http://" + diskB + "/api/permissions")).ends_with(" 200"); },
                                 std::chrono::seconds(60))) << seen;
      // The sharing switch on B's page decides: off, a member is refused; on again, admitted.
      for (const bool on : {false, true}) {
        ASSERT_TRUE(Succeeded(b.Page().Call("SetNetdiskShare", {on})));
        auto shared = b.Page().Call("GetNetdiskShare");
        ASSERT_TRUE(Succeeded(shared));
        EXPECT_EQ((*shared)["Date"], on);
        const std::string got = GetFrom(a.Ns(), "http://" + diskB + "/api/permissions");
        EXPECT_TRUE(on ? got.ends_with(" 200") : got.find("access denied") != std::string::npos && got.ends_with(" 403"))
            << "sharing " << (on ? "on" : "off") << ": " << got;
      }

      const std::string name = "mesh-300m.bin", big = a.Home() + "/" + name, back = a.Home() + "/" + name + ".back";
      ASSERT_TRUE(RandomFile(big, int64_t{300} << 20));
      const std::string sum = Sha256(big);
      auto transfer = [&](const std::string& how, const std::string& local, const std::string& remote) {
        auto t0 = std::chrono::steady_clock::now();
        auto st = ts::ExecIn(a.Ns(), {"env", "XDG_CONFIG_HOME=" + a.Home() + "/.config", NETDISK_TRANSFER, how, diskB, local, remote});
        EXPECT_TRUE(st) << how << ": " << st.error().Message().substr(0, 2000);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty("disk_" + how + "_seconds", std::to_string(s));
        std::printf("disk across the mesh: %s of 300 MiB took %.1f s\n", how.c_str(), s);
      };
      transfer("upload", big, "/");
      transfer("download", back, "/" + name);
      EXPECT_EQ(Sha256(b.Base() + "/data/files/" + name), sum) << "B's copy";
      EXPECT_EQ(Sha256(back), sum) << "the copy taken back";
      // B's audit names A (its virtual address) for both directions.
      for (const std::string action : {"upload", "download"}) {
        bool found = false;
        for (const auto& r : AuditRecords(b))
          found = found || (r.value("action", "") == action && r.value("path", "").ends_with(name) && r.value("ip", "") == vip["a"] &&
                            r.value("size", int64_t{0}) == int64_t{300} << 20);
        EXPECT_TRUE(found) << action << " of " << name << " by " << vip["a"] << " not among B's records";
      }
      // A's disk page, opened on B's disk as the member card's button opens it, lists the file
      // (its files tab, loaded: not the hidden tasks tab, which names it too).
      ASSERT_TRUE(a.Page().Eval(
          "window.e2eFetches = [];\n"
          "const plain = (window.e2ePlainFetch = window.fetch);\n"
          "window.fetch = function (url, init) {\n"
          "  const rec = { url: String(url), t0: Date.now() };\n"
          "  window.e2eFetches.push(rec);\n"
          "  return plain.apply(this, arguments).then((r) => { rec.status = r.status; rec.ms = Date.now() - rec.t0; return r; },\n"
          "                                         (e) => { rec.error = String(e); rec.ms = Date.now() - rec.t0; throw e; });\n"
          "};\n"
          "location.hash = '#/netdisk?target=" + vip["b"] + "&name=B&port=" + std::to_string(port->get<int>()) + "';"));
      auto listed = [&] {
        auto r = a.Page().Eval("const f = document.querySelector('.files');\n"
                               "return !!f && !f.querySelector('.arco-spin-loading') && [...f.querySelectorAll('tbody tr')]"
                               ".some((r) => r.textContent.includes(" + json(name).dump() + "));");
        return r && *r == true;
      };
      EXPECT_TRUE(ts::Eventually([&] { return listed() && a.Screenshot(shots + "/disk-b-from-a.png") && listed(); },
                                 std::chrono::seconds(60)))
          << a.Page().Text().value_or("") << "\nrequests: " << a.Page().Eval("return window.e2eFetches;").value_or(json()).dump();
      EXPECT_TRUE(a.Page().Eval("window.fetch = window.e2ePlainFetch; delete window.e2eFetches;"));
      ASSERT_TRUE(a.Page().Eval("location.hash = '#/link';"));

      // C is not a member: routed to the network's addresses through B's underlay address, its
      // requests reach B's disk on B's virtual address, and also on the underlay, and are refused.
      const std::string subnet = "10.26.7.0/24";
      ASSERT_TRUE(ts::ExecIn(w()["c"].Ns(), {"ip", "route", "add", subnet, "via", b.Underlay()}));
      EXPECT_EQ(GetFrom(w()["c"].Ns(), "http://" + diskB + "/api/permissions"), "Forbidden 403");
      EXPECT_EQ(GetFrom(w()["c"].Ns(), "http://" + b.Underlay() + ":" + std::to_string(port->get<int>()) + "/api/permissions"),
                "Forbidden 403");
      EXPECT_TRUE(ts::ExecIn(w()["c"].Ns(), {"ip", "route", "del", subnet}));
      std::filesystem::remove(big);
      std::filesystem::remove(back);
      CheckAll(w(), names_, "disk across the mesh");
    }

    // ---- Drop on A's upload window -------------------------------------------------------
    // A file dragged from the file manager and dropped on the upload window the drag brought
    // up lands in the root of A's own disk.
    {
      auto& a = w()["a"];
      EXPECT_TRUE(ts::Eventually([&] {
        auto h = a.Page().Eval("return location.hash;");
        return h && *h == "#/link";
      })) << "the page must not be on the disk page: a drop there is the page's own";
      const std::string name = "dropped-report.bin", dropped = a.Home() + "/" + name;
      ASSERT_TRUE(RandomFile(dropped, 3 << 20));
      std::filesystem::create_directories(a.Home() + "/tools");
      auto st = DropOnUploadWindow(a, DRAG_TOOL, a.Home() + "/tools", dropped);
      ASSERT_TRUE(st) << st.error().Message();
      const std::string landed = a.Base() + "/data/files/" + name;
      EXPECT_TRUE(ts::Eventually([&] { return std::filesystem::exists(landed) && ts::ReadAll(landed) == ts::ReadAll(dropped); },
                                 std::chrono::seconds(60)));
      EXPECT_TRUE(a.Screenshot(shots + "/dropped-a.png"));
      CheckAll(w(), names_, "drop");
    }

    // Recovery: A's core daemon killed outright. Its supervisor starts it again, the client
    // builds its daemon again with the routes, and traffic resumes.
    {
      pid_t daemon = w()["a"].Child("vendral_subprocess");
      ASSERT_GT(daemon, 0);
      ASSERT_EQ(::kill(daemon, SIGKILL), 0);
      EXPECT_TRUE(ts::Eventually([&] {
        pid_t now = w()["a"].Child("vendral_subprocess");
        return now > 0 && now != daemon;
      }, std::chrono::seconds(60)));
      EXPECT_TRUE(pings("a", "b")) << "no traffic after the core daemon's restart";
      CheckAll(w(), names_, "core daemon killed");
    }

    // Recovery: the cloud away for 30 s. Both clients' links to it come back by themselves
    // (the page's link state), and the mesh carries traffic throughout.
    {
      ASSERT_TRUE(w().CloudDown());
      // The outage's length is the case itself: longer than the streams' first back-offs.
      std::this_thread::sleep_for(std::chrono::seconds(30));
      EXPECT_TRUE(pings("a", "b")) << "the mesh needs no cloud once joined";
      ASSERT_TRUE(w().CloudUp());
      for (const std::string n : {"a", "b"}) EXPECT_TRUE(CloudLinkUp(w()[n], true)) << n;
      CheckAll(w(), names_, "cloud outage");
    }

    // ---- A push after the outage ---------------------------------------------------------
    // With the control streams back, a member the operator adds to N through the cloud reaches
    // B: B's member list shows it, and B's disk, which admits only the members the cloud pushed,
    // now admits a caller from its address. C plays that member: it takes the address (routed
    // to B over the underlay both ways) and is refused before the push and admitted after it.
    {
      auto& b = w()["b"];
      auto& c = w()["c"];
      const std::string added = "10.26.7.200";
      auto port = b.Page().Call("NetdiskPort");
      ASSERT_TRUE(port && port->is_number_integer()) << (port ? port->dump() : port.error().Message());
      const std::string url = "http://" + vip["b"] + ":" + std::to_string(port->get<int>()) + "/api/permissions";
      for (const auto& [ns, cmd] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {c.Ns(), {"ip", "addr", "add", added + "/32", "dev", "eth0"}},
               {c.Ns(), {"ip", "route", "add", vip["b"] + "/32", "via", b.Underlay(), "src", added}},
               {b.Ns(), {"ip", "route", "add", added + "/32", "via", c.Underlay()}}})
        ASSERT_TRUE(ts::ExecIn(ns, cmd));
      EXPECT_EQ(GetFrom(c.Ns(), url, added), "Forbidden 403") << "not a member yet";

      auto reply = w().Admin("POST", "/member", {{"network", "u-e2e"}, {"node_id", "e2e-added-node"}, {"name", "e2e-added"},
                                                 {"ip", added + "/24"}, {"status", "offline"}});
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_GE((*reply)["pushed"].get<int>(), 2) << reply->dump() << ": both clients' streams should have it";
      json row;
      EXPECT_TRUE(ts::Eventually([&] {
        auto list = b.Page().Call("GetNetList");
        if (!list || !(*list)["Date"].is_array()) return false;
        for (const auto& r : (*list)["Date"])
          if (r.value("name", "") == "e2e-added") row = r;
        return !row.is_null();
      }, std::chrono::seconds(60))) << "B's member list never showed the added member";
      EXPECT_EQ(Client::RowAddress(row), added) << row.dump();
      EXPECT_EQ(row.value("status", ""), "离线") << row.dump();
      // And where a person looks: the members page.
      ASSERT_TRUE(b.Page().Eval("location.hash = '#/admin';"));
      EXPECT_TRUE(ts::Eventually([&] {
        auto t = b.Page().Text();
        return t && t->find("e2e-added") != std::string::npos && b.Screenshot(shots + "/pushed-member-b.png");
      }, std::chrono::seconds(60))) << b.Page().Text().value_or("");
      ASSERT_TRUE(b.Page().Eval("location.hash = '#/link';"));
      std::string seen;
      EXPECT_TRUE(ts::Eventually([&] { return (seen = GetFrom(c.Ns(), url, added)).ends_with(" 200"); }, std::chrono::seconds(30)))
          << "B's disk never admitted the pushed member: " << seen;
      EXPECT_TRUE(ts::ExecIn(b.Ns(), {"ip", "route", "del", added + "/32"}));
      EXPECT_TRUE(ts::ExecIn(c.Ns(), {"ip", "route", "del", vip["b"] + "/32"}));
      EXPECT_TRUE(ts::ExecIn(c.Ns(), {"ip", "addr", "del", added + "/32", "dev", "eth0"}));
      CheckAll(w(), names_, "push after the outage");
    }

    // ---- Relay ------------------------------------------------------------------------
    // C, a member that acts as a relay, joins and the double names it in the network's relay
    // list; A's namespace then drops everything to B's underlay address. Traffic between A and
    // B goes on through C and A's member list shows B "中继"; with the rule removed the two
    // find their direct path again ("直连").
    {
      auto& c = w()["c"];
      ASSERT_TRUE(Succeeded(c.Page().Call("SetRelayState", {true})));
      ASSERT_TRUE(Succeeded(c.Page().Call("SetGrpcAddress", {w().CloudAddress()})));
      EXPECT_TRUE(CloudLinkUp(c));
      ASSERT_TRUE(Succeeded(c.Page().Call("Login", {kNetworkCode})));
      EXPECT_TRUE(ts::Eventually([&] { return !(vip["c"] = c.VirtualAddress()).empty(); })) << "C has no address";
      // C's core daemon serves relay links on its relay port.
      EXPECT_TRUE(ts::Eventually([&] { return std::ranges::count(Listening(c.Ns()), kRelayPort) > 0; }))
          << "C serves no relay";
      const std::string relay = c.Underlay() + ":" + std::to_string(kRelayPort);
      ASSERT_TRUE(w().SetRelays(kNetworkUuid, {relay}));
      // Route sync hands the list to A's and B's daemons; each links to C.
      for (const std::string n : {"a", "b"})
        EXPECT_TRUE(ts::Eventually([&] { return !RelayLinks(w()[n].Ns(), relay).empty(); }, std::chrono::seconds(60)))
            << n << " holds no link to the relay " << relay;
      // The bound is the connection manager's pace, not the page's: back on the direct path
      // takes a relay-only re-probe (30 s apart) that the direct session answers in time, then
      // the list's mode refresh (15 s). With the whole world on two cores under the sanitizers
      // that took over 120 s once (against 45–60 s on eight).
      auto mode = [&](const std::string& want) {
        json row;
        bool ok = ts::Eventually([&] {
          row = w()["a"].MemberRow(vip["b"]);
          return row.is_object() && row.value("mode", "") == want && row.value("linkStatus", false);
        }, std::chrono::seconds(240));
        return ok ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << "B's row on A: " << row.dump() << "\nA's paths:\n"
                                                  << PathLog(w()["a"]) << "B's paths:\n" << PathLog(w()["b"]);
      };

      ASSERT_TRUE(w()["a"].DropTo(w()["b"].Underlay()));
      const auto blocked = std::chrono::steady_clock::now();
      EXPECT_TRUE(pings("a", "b")) << "no traffic through the relay";
      std::cout << "[ relay    ] traffic through C "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - blocked).count()
                << " s after the direct path was cut" << std::endl;
      EXPECT_EQ(ts::Run({"ip", "netns", "exec", w()["b"].Ns(), "ping", "-c", "3", "-i", "0.2", "-W", "2", vip["a"]}), 0);
      EXPECT_TRUE(mode("中继"));
      // The member page shows B's card tagged "中继"; the main page again afterwards.
      ASSERT_TRUE(w()["a"].Page().Eval("location.hash = '#/admin'; return true;"));
      EXPECT_TRUE(ts::Eventually([&] {
        auto t = w()["a"].Page().Text();
        return t && t->find("组网管理") != std::string::npos && t->find("中继") != std::string::npos;
      })) << "A's member page never shows 中继";
      EXPECT_TRUE(w()["a"].Screenshot(shots + "/relay-a.png"));
      ASSERT_TRUE(w()["a"].Page().Eval("location.hash = '#/link'; return true;"));

      ASSERT_TRUE(w()["a"].Undrop());
      EXPECT_TRUE(mode("直连"));
      EXPECT_TRUE(pings("a", "b"));
      std::cout << "[ relay    ] direct again "
                << std::chrono::duration<double>(std::chrono::steady_clock::now() - blocked).count()
                << " s after the cut" << std::endl;
      CheckAll(w(), names_, "relay");
    }
    // ---- end of Relay ----------------------------------------------------------------

    // Recovery: B's client killed and started again joins N by itself (the reconnection at
    // start) and traffic resumes.
    {
      w()["b"].Kill();
      ASSERT_TRUE(w().Start("b"));
      EXPECT_TRUE(ts::Eventually([&] {
        auto now = w()["b"].Page().Call("GetNowState");
        return now && (*now)["Date"] == 2;
      }, std::chrono::seconds(120)));
      EXPECT_TRUE(ts::Eventually([&] { return w()["b"].VirtualAddress() == vip["b"]; })) << "B's address changed";
      EXPECT_TRUE(pings("a", "b")) << "no traffic after B's client came back";
      CheckAll(w(), names_, "client restarted");
    }

    // Leave: A leaves N; its adapter goes, B lists A offline.
    ASSERT_TRUE(Succeeded(w()["a"].Page().Call("Logout")));
    EXPECT_TRUE(ts::Eventually([&] { return ts::Run({"ip", "-n", w()["a"].Ns(), "link", "show", "tun0"}) != 0; }));
    EXPECT_TRUE(ts::Eventually([&] {
      auto list = w()["b"].Page().Call("GetNetList");
      if (!list || !(*list)["Date"].is_array()) return false;
      for (const auto& row : (*list)["Date"])
        if (Client::RowAddress(row) == vip["a"]) return row.value("status", "") != "在线";
      return true;  // gone from the list counts as offline
    }, std::chrono::seconds(60)));
    CheckAll(w(), names_, "leave");
  }

  // ---- Shutdown: the tray's "退出" ----------------------------------------------------
  // Picked in each client's tray menu over its own bus, as the panel sends it; nothing of the
  // client outlives it, its ports are free.
  for (const auto& n : names_) {
    auto& c = w()[n];
    // Each child held by a pidfd, which names the process itself: its pid may be handed out
    // again as soon as it is reaped (the pid counter wraps within seconds on a busy machine).
    std::map<pid_t, std::pair<int, std::string>> kids;  // pid: pidfd, what it ran
    for (pid_t k : c.Children())
      if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, k, 0)); fd >= 0)
        kids[k] = {fd, ts::Output({"ps", "-o", "args=", "-p", std::to_string(k)})};
    auto code = c.QuitFromTray();
    ASSERT_TRUE(code) << n << ": " << code.error().Message();
    EXPECT_EQ(*code, 0) << n;
    // The client reaps its children before it ends: each has ended by now, not just soon after.
    for (auto& [k, kid] : kids) {
      pollfd ended{kid.first, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, 0), 1) << n << " child " << k << " (" << kid.second << ") outlived it:\n"
                                         << ts::Output({"ps", "-o", "pid,ppid,stat,etime,args", "-p", std::to_string(k)});
      ::close(kid.first);
    }
    EXPECT_TRUE(c.Children().empty()) << n;
    for (int p : Listening(c.Ns())) EXPECT_TRUE(p != 18080 && p != 18081 && p != 18090) << n << " port " << p << " still held";
  }
  CheckAll(w(), names_, "shutdown");

  if (!services) GTEST_SKIP() << "this Pellora's page has no client services yet (" << why
                              << "): the join, traffic, recovery and leave steps wait for them";
}

}  // namespace
}  // namespace pellora::e2e
