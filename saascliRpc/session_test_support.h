// A client of the session against the cloud double seeded with networks, for the join, conflict
// and push tests.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "saascliRpc/client.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/tools/cloud_double/cloud_double.h"
#include "tests/tools/cloud_double/test_ca.h"

namespace saascli {

using testing::FastDial;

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
    if (client_) (void)client_->Close();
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
