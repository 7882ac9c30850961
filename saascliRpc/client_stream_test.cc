// The client's connection monitor driving the control streams, against the cloud double.
#include <gtest/gtest.h>

#include "saascliRpc/client.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace saascli {
namespace {

using namespace std::chrono_literals;
using vendral::testsupport::Eventually;

TEST(ClientStreamTest, TheStreamsFollowTheConnectionThroughCloudRestarts) {
  testing::Lines log;
  log.Attach();
  auto d = clouddouble::StartTrusted({.harmlessPushInterval = clouddouble::Duration(0)});
  ASSERT_TRUE(d) << d.error().Message();
  auto& cloud = **d;
  auto c = Client::NewClient(
      {WithAddress(cloud.Address()), WithNodeID("node-1"), WithVersion("v1"), WithDialSettings(testing::FastDial())});
  ASSERT_TRUE(c) << c.error().Message();
  auto client = *c;

  // Ready without a current network leaves the streams alone.
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection ready, but no current network"));
  EXPECT_FALSE(client->StreamManager().IsRunning());
  EXPECT_TRUE(cloud.Streams().empty());

  // Ready again with a network current starts them on its number, with the call metadata, on a
  // connection of their own.
  client->SetCur(std::make_shared<CurrentNetwork>("uuid-1", 42, "10.26.0.1/32", "net"));
  cloud.Stop();
  ASSERT_TRUE(cloud.Restart());
  ASSERT_TRUE(log.WaitFor("tamsel-cli Connection ready, StreamManager started"));
  ASSERT_TRUE(Eventually([&] { return client->GetStreamStatus(); }, 30s));
  ASSERT_TRUE(Eventually([&] {
    auto s = cloud.Streams();
    return !s.empty() && !s.back().requests.empty();
  }));
  auto first = cloud.Streams().back();
  EXPECT_EQ(first.requests[0].network_id(), 42);
  EXPECT_EQ(first.MD("node_id-bin"), "node-1");
  EXPECT_EQ(first.MD("version-bin"), "v1");
  ASSERT_TRUE(client->UpdateVersion("v2"));
  EXPECT_NE(cloud.Calls("UpdateVersion").at(0).peer, first.peer);

  // Lost and back: the streams reopen by themselves, carrying the metadata of now.
  size_t before = cloud.Streams().size();
  cloud.Stop();
  ASSERT_TRUE(Eventually([&] { return !client->GetStreamStatus(); }));
  ASSERT_TRUE(cloud.Restart());
  ASSERT_TRUE(Eventually([&] {
    auto s = cloud.Streams();
    return s.size() > before && s.back().open && !s.back().requests.empty() && client->GetStreamStatus();
  }, 30s));
  EXPECT_EQ(cloud.Streams().back().MD("version-bin"), "v2");

  ASSERT_TRUE(client->Close());
  EXPECT_FALSE(client->StreamManager().IsRunning());
  ASSERT_TRUE(Eventually([&] { return !cloud.Streams().back().open; }));
}

}  // namespace
}  // namespace saascli
