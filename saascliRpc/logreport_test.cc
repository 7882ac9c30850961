// Log reports reaching the cloud double, each distinct one once.
#include <gtest/gtest.h>

#include "saascliRpc/client.h"
#include "saascliRpc/session_test_support.h"

namespace saascli {
namespace {

using LogReportTest = SessionTest;

// Returns the JSON payloads in call order, including those of calls the double answered with a
// fault.
std::vector<std::string> Reports(clouddouble::CloudDouble& d) {
  std::vector<std::string> out;
  for (auto& c : d.Calls("ReportLog")) out.push_back(c.Request<cpb::StreamResponse>().msg());
  return out;
}

TEST_F(LogReportTest, EachDistinctReportIsSentOnceAndAgainAfterAFailedSend) {
  auto& client = C();
  // The set of sent reports belongs to the process and outlives each client, so every test needs a
  // detail text of its own.
  const std::string detail = "tunnel lost " + std::to_string(getpid());
  ASSERT_TRUE(client.ReportLog("frpc", "error", detail));
  ASSERT_TRUE(client.ReportLog("frpc", "error", detail));
  ASSERT_TRUE(client.ReportLog("frpc", "warn", detail));  // another level is another report
  auto sent = Reports(*double_);
  ASSERT_EQ(sent.size(), 2u);
  // Compared as exact text, so the key order counts too. device_id is left out while it is zero.
  EXPECT_EQ(sent[0], R"({"source":"frpc","level":"error","detail":")" + detail + R"("})");

  client.StreamManager().SetDeviceID(42);
  double_->SetFault("ReportLog", {grpc::StatusCode::UNAVAILABLE, "down", {}});
  auto st = client.ReportLog("saascli", "error", detail);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("down"), std::string::npos);
  double_->ClearFault("ReportLog");
  ASSERT_TRUE(client.ReportLog("saascli", "error", detail));
  sent = Reports(*double_);
  // Two earlier reports, the failed send and its repeat. The failure releases the claim, which is
  // why the same report can go out again.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], R"({"source":"saascli","level":"error","detail":")" + detail + R"(","device_id":42})");
}

// ReportLog checks the connection before it claims the report. The closed client therefore leaves
// the report unclaimed, and the second client can still send it.
TEST_F(LogReportTest, WithoutAConnectionNothingIsClaimed) {
  const std::string detail = "before the connection " + std::to_string(getpid());
  auto& first = C();
  (void)first.Close();
  auto st = first.ReportLog("frpc", "error", detail);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "client not ready");
  auto& second = C();
  ASSERT_TRUE(second.ReportLog("frpc", "error", detail));
  EXPECT_EQ(Reports(*double_).size(), 1u);
}

TEST_F(LogReportTest, APanicIsReportedInTheBackgroundOnce) {
  auto& client = C();
  const std::string value = "index out of range " + std::to_string(getpid());
  client.ReportPanic("saascli", value);
  ASSERT_TRUE(double_->WaitCalls("ReportLog", 1));
  auto j = nlohmann::json::parse(Reports(*double_)[0]);
  EXPECT_EQ(j["source"], "saascli");
  EXPECT_EQ(j["level"], "panic");
  EXPECT_TRUE(j["detail"].get<std::string>().starts_with("panic: " + value + "\nstack:\n")) << j.dump();
  EXPECT_FALSE(j.contains("device_id"));
  // The same panic from the same place: its stack matches too.
  for (int i = 0; i < 2; ++i) client.ReportPanic("saascli2", value);
  // The new source makes this a different report from the first panic, so one more call is
  // expected from the two made in the loop.
  ASSERT_TRUE(double_->WaitCalls("ReportLog", 2));
  (void)client.Close();  // waits for the reporting task
  EXPECT_EQ(Reports(*double_).size(), 2u);
}

}  // namespace
}  // namespace saascli
