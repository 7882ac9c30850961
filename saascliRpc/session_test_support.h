// What the session's tests share: the logger's lines, the shortened connection settings and a
// client joined to the cloud double.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "saascliRpc/client.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/dial.h"
#include "saascliRpc/log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/tools/cloud_double/cloud_double.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace saascli {

// Collects what the session logger writes while it lives, as "<prefix> <message>" lines.
class Lines : public pellora::pkg::Writer {
 public:
  Lines() : old_(CliLogger().Output()), oldLevel_(CliLogger().GetLevel()) {}
  ~Lines() override {
    CliLogger().SetOutput(old_);
    CliLogger().SetLevel(oldLevel_);
  }
  // Points the logger here; a shared_ptr that does not own it, since the test owns it.
  void Attach() {
    CliLogger().SetOutput(std::shared_ptr<pellora::pkg::Writer>(this, [](pellora::pkg::Writer*) {}));
    CliLogger().SetLevel(pellora::pkg::Level::Debug);
  }
  base::Result<size_t> Write(std::string_view b) override {
    auto j = nlohmann::json::parse(b, nullptr, false);
    std::lock_guard lk(mu_);
    if (j.is_object()) lines_.push_back(j.value("prefix", "") + " " + j.value("message", ""));
    return b.size();
  }
  bool Has(std::string_view line) { return Find(line) >= 0; }
  // Index of the first line equal to `line` at or after `from`; -1 when none.
  int Find(std::string_view line, int from = 0) {
    std::lock_guard lk(mu_);
    for (int i = std::max(from, 0); i < static_cast<int>(lines_.size()); ++i)
      if (lines_[i] == line) return i;
    return -1;
  }
  bool WaitFor(std::string_view line, int from = 0) {
    return vendral::testsupport::Eventually([&] { return Find(line, from) >= 0; }, std::chrono::seconds(20));
  }

 private:
  std::shared_ptr<pellora::pkg::Writer> old_;
  pellora::pkg::Level oldLevel_;
  std::mutex mu_;
  std::deque<std::string> lines_;
};

// Short intervals so a lost connection is noticed and retried within a test, and a connect
// attempt that may last as long as gRPC's default: an attempt gets max(back-off, minimum), and
// the product's 1 s is too short for a TLS handshake under the sanitizers on a loaded machine.
inline DialSettings FastDial() {
  DialSettings s = TestDial();
  s.keepaliveTimeMs = 1000;
  s.keepaliveTimeoutMs = 1000;
  s.maxReconnectBackoffMs = 2000;
  return s;
}

namespace cpb = clouddouble::pb;

// A client of its own against a double seeded with two networks ("u-a" and "u-b"), and a
// public-address service on the loopback.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = clouddouble::StartTrusted({.harmlessPushInterval = std::chrono::milliseconds(0)});
    ASSERT_TRUE(d) << d.error().Message();
    double_ = std::move(*d);
    double_->AddNetwork({.uuid = "u-a", .identifier = "IDA", .name = "office", .id = 7,
                         .subnet = "10.26.1.0/24", .relays = {"r1.example:18080", "r2.example:18080"}});
    double_->AddNetwork({.uuid = "u-b", .identifier = "IDB", .name = "home", .id = 8,
                         .subnet = "10.26.2.0/24", .relays = {"r2.example:18080", "r3.example:18080"}});
    publicIP_.Reply(200, " 203.0.113.9\n", "text/plain");
    // The machine's own interfaces stay out of these joins; the conflict tests bring theirs.
    networkInterfacesFn() = [] { return base::Result<std::vector<networkInterface>>{}; };
  }
  void TearDown() override {
    if (client_) client_->Close();
    networkInterfacesFn() = defaultNetworkInterfaces;
  }

  Client& C(std::vector<Option> extra = {}) {
    std::vector<Option> opts = {WithAddress(double_->Address()), WithNodeID("node-j"), WithVersion("20260101"),
                                WithDialSettings(FastDial()), WithPublicIPService(publicIP_.URL("/ip"))};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto c = Client::NewClient(std::move(opts));
    EXPECT_TRUE(c) << c.error().Message();
    client_ = *c;
    return *client_;
  }

  std::vector<cpb::UpdateStatusRequest> OfflineReports() {
    std::vector<cpb::UpdateStatusRequest> out;
    for (auto& r : double_->Calls("UpdateStatus")) out.push_back(r.Request<cpb::UpdateStatusRequest>());
    return out;
  }

  vendral::testsupport::HttpServer publicIP_;
  std::unique_ptr<clouddouble::CloudDouble> double_;
  std::shared_ptr<Client> client_;
};

// A scripted join reply for network number 9.
inline cpb::JoinNetworkResponse Reply(std::string status, std::string ip = "10.1.2.3/24", int64_t logRecord = 41) {
  cpb::JoinNetworkResponse r;
  r.set_status(std::move(status));
  r.set_ip(std::move(ip));
  r.set_network_id(9);
  r.set_name("scripted");
  r.set_log_record_id(logRecord);
  return r;
}

}  // namespace saascli
