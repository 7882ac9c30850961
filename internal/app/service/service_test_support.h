// What the service tests share: a cloud client of their own against the in-process cloud
// double, published as the process's client, with the current network set as a join leaves it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/app/saas/client.h"
#include "saascliRpc/client.h"
#include "saascliRpc/testing.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::service::testing {

namespace cpb = clouddouble::pb;

// Starts the double and a client of this process against it (node "node-me", name "my-pc",
// plus `extra` options), published as the process's client.
inline void StartPublishedSession(std::unique_ptr<clouddouble::CloudDouble>& dbl,
                                  std::shared_ptr<saascli::Client>& client, base::Clock* clock,
                                  std::vector<saascli::Option> extra = {}) {
  auto d = clouddouble::StartTrusted({.harmlessPushInterval = std::chrono::milliseconds(0)});
  ASSERT_TRUE(d) << d.error().Message();
  dbl = std::move(*d);
  std::vector<saascli::Option> opts = {saascli::WithAddress(dbl->Address()), saascli::WithNodeID("node-me"),
                                       saascli::WithName("my-pc"), saascli::WithClock(clock),
                                       saascli::WithDialSettings(saascli::testing::FastDial())};
  for (auto& o : extra) opts.push_back(std::move(o));
  auto c = saascli::Client::NewClient(std::move(opts));
  ASSERT_TRUE(c) << c.error().Message();
  client = *c;
  saas::PublishClient(client);
}

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartPublishedSession(double_, client_, &clock_); }
  void TearDown() override {
    saas::PublishClient(nullptr);
    if (client_) (void)client_->Close();
  }

  // The current network: network 7, this device at `ip`.
  std::shared_ptr<saascli::CurrentNetwork> Join(const std::string& ip = "10.26.1.7/32") {
    auto cur = std::make_shared<saascli::CurrentNetwork>("u-a", 7, ip, "office");
    client_->SetCur(cur);
    return cur;
  }

  base::FakeClock clock_;
  std::unique_ptr<clouddouble::CloudDouble> double_;
  std::shared_ptr<saascli::Client> client_;
};

inline cpb::OnlineMember Online(const std::string& name, const std::string& ip, const std::string& p2p,
                                const std::string& status = "online") {
  cpb::OnlineMember m;
  m.set_name(name);
  m.set_ip(ip);
  m.set_p2p_id(p2p);
  m.set_status(status);
  m.set_os("linux");
  m.set_arch("amd64");
  m.set_endpoint(ip.substr(0, ip.find('/')) + ":18090");
  return m;
}

}  // namespace pellora::service::testing
