#include "p2p-vendral/core/pprof.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/net.h"
#include "base/text.h"
#include "tests/support/accept_faults.h"
#include "tests/support/log_capture.h"

namespace vendral::core {
namespace {

using namespace std::chrono_literals;

// A free loopback port for one server.
std::string FreeAddress() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  std::string a = (*ln)->Addr();
  (void)(*ln)->Close();
  return a;
}

constexpr const char* kPprofTestToken = "0123456789abcdef0123456789abcdef-pprof";

// A client of the server at `address` holding the process's token, as its owner calls.
httplib::Client PprofOwner(const std::string& address) {
  SetPprofToken(kPprofTestToken);
  auto hp = *base::SplitHostPort(address);
  httplib::Client c(hp.host, std::stoi(hp.port));
  c.set_bearer_token_auth(kPprofTestToken);
  return c;
}

bool Serves(const std::string& address, const char* path = "/debug/pprof/") {
  for (int i = 0; i < 200; i++) {
    httplib::Client c = PprofOwner(address);
    if (auto r = c.Get(path); r && r->status == 200) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

config::PprofConfig Cfg(bool enabled, std::string address) {
  config::PprofConfig c;
  c.Enabled = enabled;
  c.Address = std::move(address);
  return c;
}

TEST(Pprof, EndpointsAnswer) {
  PprofServer s(logger::NewLogger("controller"));
  auto cfg = Cfg(true, FreeAddress());
  ASSERT_TRUE(s.Start(&cfg));
  ASSERT_TRUE(Serves(cfg.Address));
  httplib::Client c = PprofOwner(cfg.Address);
  auto cmd = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->body.find("vendral_core_test"), std::string::npos);
  auto trace = c.Get("/debug/pprof/trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);
  auto sym = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body, "num_symbols: 1\n");
  // Symbols come from the dynamic symbol tables: a C library function is always there.
  auto pc = reinterpret_cast<uintptr_t>(&::getpid);
  auto post = c.Post("/debug/pprof/symbol", fmt::format("{:#x}+0xnothex", pc), "text/plain");
  ASSERT_TRUE(post);
  EXPECT_TRUE(post->body.starts_with(fmt::format("num_symbols: 1\n{:#x} ", pc))) << post->body;
  EXPECT_TRUE(post->body.ends_with("getpid\n")) << post->body;
  c.set_read_timeout(20, 0);
  auto prof = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_GT(prof->body.size(), 0u);
  s.Stop();
  EXPECT_FALSE(s.Running());
}

// A wait in seconds far beyond the clock's range is a day, ended early by the stop; its
// conversion to nanoseconds used to overflow.
TEST(Pprof, HugeProfileWaitEndsWithTheServer) {
  PprofServer s(logger::NewLogger("controller"));
  auto cfg = Cfg(true, FreeAddress());
  ASSERT_TRUE(s.Start(&cfg));
  ASSERT_TRUE(Serves(cfg.Address));
  std::thread profile([&] {
    httplib::Client c = PprofOwner(cfg.Address);
    c.set_read_timeout(60, 0);
    // Until it holds the profiler (the probes below take it for a second now and then).
    auto r = c.Get("/debug/pprof/profile?seconds=9223372036854775807");
    while (r && r->status == 500) r = c.Get("/debug/pprof/profile?seconds=9223372036854775807");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  httplib::Client c = PprofOwner(cfg.Address);
  bool busy = false;
  for (int i = 0; i < 500 && !busy; i++) {
    auto r = c.Get("/debug/pprof/profile?seconds=1");
    busy = r && r->status == 500;  // the long one holds the profiler
  }
  EXPECT_TRUE(busy);
  s.Stop();
  profile.join();
}

// The profiling server takes the control API's checks: without the token, with another, from a
// web page or under a name that is not the loopback's, every path is refused (it served anyone
// on the machine, and any page through a rebound name).
TEST(Pprof, OnlyTheTokensHolderIsServed) {
  PprofServer s(logger::NewLogger("controller"));
  auto cfg = Cfg(true, FreeAddress());
  ASSERT_TRUE(s.Start(&cfg));
  ASSERT_TRUE(Serves(cfg.Address));
  const auto hp = *base::SplitHostPort(cfg.Address);
  const struct {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"another token", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef-other"}}, 401},
      {"a web page", {{"Authorization", std::string("Bearer ") + kPprofTestToken}, {"Origin", "https://example.com"}}, 403},
      {"a rebound name", {{"Authorization", std::string("Bearer ") + kPprofTestToken}, {"Host", "evil.example:" + hp.port}}, 403},
      {"the owner", {{"Authorization", std::string("Bearer ") + kPprofTestToken}}, 200},
  };
  for (const auto& k : cases) {
    for (const char* path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/symbol"}) {
      SCOPED_TRACE(std::string(k.what) + " " + path);
      httplib::Client c(hp.host, std::stoi(hp.port));
      auto r = c.Get(path, k.headers);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      if (k.status != 200) EXPECT_EQ(r->body.find("vendral_core_test"), std::string::npos);
    }
  }
  s.Stop();
}

TEST(Pprof, StartStopAndReload) {
  PprofServer s(logger::NewLogger("controller"));
  auto a = Cfg(true, FreeAddress());
  auto off = Cfg(false, a.Address);
  EXPECT_TRUE(s.Start(nullptr));
  EXPECT_TRUE(s.Start(&off));
  EXPECT_FALSE(s.Running());

  // Disabled to enabled starts it; the same section again changes nothing.
  s.Reload(&off, &a);
  ASSERT_TRUE(Serves(a.Address));
  s.Reload(&a, &a);
  EXPECT_TRUE(s.Running());
  // A new address moves it.
  auto b = Cfg(true, FreeAddress());
  s.Reload(&a, &b);
  ASSERT_TRUE(Serves(b.Address));
  // Enabled to disabled stops it and starts nothing.
  s.Reload(&b, &off);
  EXPECT_FALSE(s.Running());
}

// A stop or reload right after a start, before the server task reached its accept loop, ends
// the server (it hung in the wait for the task) and leaves its port unserved.
TEST(Pprof, StopRightAfterStartEndsIt) {
  PprofServer s(logger::NewLogger("controller"));
  auto off = Cfg(false, "");
  for (int i = 0; i < 20; i++) {
    auto a = Cfg(true, FreeAddress());
    ASSERT_TRUE(s.Start(&a));
    s.Stop();
    EXPECT_FALSE(s.Running());
    auto b = Cfg(true, FreeAddress());
    s.Reload(&off, &a);
    s.Reload(&a, &b);
    s.Reload(&b, &off);
    EXPECT_FALSE(s.Running());
    for (const auto& c : {a, b}) EXPECT_FALSE(base::DialTCP(base::Background(), c.Address, 10s)) << c.Address;
  }
}

TEST(Pprof, FailedListenIsClearedSoALaterStartWorks) {
  auto busy = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  auto taken = Cfg(true, (*busy)->Addr());
  PprofServer first(logger::NewLogger("controller"));
  ASSERT_TRUE(first.Start(&taken));
  for (int i = 0; i < 500 && first.Running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(first.Running());
  (void)(*busy)->Close();
  auto free_now = Cfg(true, FreeAddress());
  ASSERT_TRUE(first.Start(&free_now));
  EXPECT_TRUE(Serves(free_now.Address));
}

// Serving that ends on its own (an accept error that does not pass) is said, and the server no
// longer counts as running, so that a later start serves again. It went on counting as running.
TEST(Pprof, ServingThatEndsOnItsOwnIsSaidAndALaterStartWorks) {
  testsupport::LogCapture log;
  PprofServer s(logger::NewLogger("controller"));
  auto cfg = Cfg(true, FreeAddress());
  ASSERT_TRUE(s.Start(&cfg));
  ASSERT_TRUE(Serves(cfg.Address));
  // The loop waits in accept: the next connection is taken, the accept after it fails.
  testsupport::FailAccepts(EINVAL, 1);
  (void)Serves(cfg.Address);
  for (int i = 0; i < 500 && s.Running(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.Running());
  EXPECT_TRUE(log.WaitForPart("Pprof server error: error=accept tcp " + cfg.Address + ": "));
  ASSERT_TRUE(s.Start(&cfg));
  EXPECT_TRUE(Serves(cfg.Address));
  s.Stop();
}

}  // namespace
}  // namespace vendral::core
