// Test fixture of the session and the services: a tamsel.db in a temporary folder, a cloud
// double with two networks, and the session's settings pointed at both (log files, crash logs,
// hardware tree and file-manager actions below the folder). Each test starts without a client.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "internal/app/saas/callbacks.h"
#include "internal/app/saas/client.h"
#include "internal/app/saas/device.h"
#include "internal/app/saas/session.h"
#include "internal/models/records.h"
#include "internal/models/startup.h"
#include "pkg/panicreport/reporter.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/log.h"
#include "saascliRpc/testing.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/http_server.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace pellora::saas::testing {

namespace cpb = clouddouble::pb;

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = clouddouble::StartTrusted({.harmlessPushInterval = std::chrono::milliseconds(0)});
    ASSERT_TRUE(d) << d.error().Message();
    double_ = std::move(*d);
    double_->AddNetwork({.uuid = "u-a", .identifier = "IDA000001", .name = "office", .id = 7,
                         .subnet = "10.26.1.0/24", .relays = {}});
    double_->AddNetwork({.uuid = "u-f", .identifier = "IDF000001", .name = "frozen", .id = 8,
                         .subnet = "10.26.2.0/24", .status = "frozen", .relays = {}});
    publicIP_.Reply(200, "203.0.113.9\n", "text/plain");
    saascli::networkInterfacesFn() = [] { return base::Result<std::vector<saascli::networkInterface>>{}; };
    auto db = models::StartDatabaseAt(dir_.path() + "/tamsel.db");
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    Settings s;
    s.defaultGrpcAddress = double_->Address();
    s.baseDir = dir_.path();
    s.hardwareRoot = dir_.path() + "/hw";
    s.contextMenuDir = dir_.path() + "/actions";
    s.extraOptions = {saascli::WithDialSettings(saascli::testing::FastDial()),
                      saascli::WithPublicIPService(publicIP_.URL("/ip"))};
    SetSettings(s);
  }

  void TearDown() override {
    CloseClient();
    panicreport::SetReporter({});
    panicreport::WaitReports();
    for (auto t : {cpb::EVENT_TYPE_CLOSE_CONNECT, cpb::EVENT_TYPE_JOIN_NETWORK, cpb::EVENT_TYPE_CLOSE_NETWORK,
                   cpb::EVENT_TYPE_DEVICE_COUNT})
      saascli::UnregisterStreamCallback(t);
    SetOnClientCreated({});
    SetOnNetworkClosedByServer({});
    SetOnDeviceCount({});
    SetOnNetworkJoinedByServer({});
    saascli::CliLogger().SetOutput(pkg::Stdout());
    saascli::FrpcLogger().SetOutput(pkg::Stdout());
    CloseSaasLog();
    SetSettings({});
    models::PublishDB(nullptr);
    saascli::networkInterfacesFn() = saascli::defaultNetworkInterfaces;
  }

  // Runs the waits of the session on `clock` from now on.
  void UseClock(base::Clock& clock) {
    Settings s = CurrentSettings();
    s.clock = &clock;
    SetSettings(s);
  }

  models::Uuid Identity() {
    models::Uuid u;
    EXPECT_TRUE(u.GetConfig(*db_));
    return u;
  }

  std::shared_ptr<saascli::Client> Start() {
    Init();
    auto c = CurrentClient();
    EXPECT_TRUE(c) << "no client after Init";
    return c;
  }

  // Waits until the client's connection and control stream are up (after a join or online).
  // The client's own flags still show the call a join is closing (the call must carry the new
  // network number); a push sent then reaches no call. So the double must also hold this node's
  // calls carrying the number the client holds now, and none other.
  bool WaitStream(const std::shared_ptr<saascli::Client>& c) {
    return ::vendral::testsupport::Eventually(
        [&] {
          if (!c->GetGrpcStatus() || !c->GetStreamStatus()) return false;
          const auto cur = c->Cur();
          const int64_t network = cur ? cur->id : 0;
          bool carrying = false;
          for (const auto& s : double_->Streams()) {
            if (!s.open || s.MD("node_id-bin") != c->NodeID()) continue;
            if ((s.requests.empty() ? 0 : s.requests.back().network_id()) != network) return false;
            carrying = true;
          }
          return carrying;
        },
        std::chrono::seconds(30));
  }

  // Takes the cloud away and waits until the client noticed, so nothing can come up any more.
  bool StopCloud(const std::shared_ptr<saascli::Client>& c) {
    double_->Stop();
    return ::vendral::testsupport::Eventually([&] { return !c->GetGrpcStatus(); }, std::chrono::seconds(30));
  }

  ::vendral::testsupport::TempDir dir_;
  ::vendral::testsupport::HttpServer publicIP_;
  std::unique_ptr<clouddouble::CloudDouble> double_;
  std::shared_ptr<models::DB> db_;
};

// Advances `clock` in `step`s whenever a task sleeps on it, until `done` holds.
inline bool DriveClock(base::FakeClock& clock, base::Duration step, const std::function<bool()>& done) {
  return ::vendral::testsupport::Eventually(
      [&] {
        if (done()) return true;
        if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) clock.Advance(step);
        return done();
      },
      std::chrono::seconds(60));
}

}  // namespace pellora::saas::testing
