// The firewall methods through the dispatcher on the real nft, in a network namespace of the
// test's own (root): the replies the settings page gets and that each switch takes effect.
#include <gtest/gtest.h>

#include "internal/app/api/api_server.h"
#include "internal/app/saas/session.h"
#include "tests/support/netns.h"

namespace pellora::app {
namespace {

namespace ts = ::vendral::testsupport;

std::string Ok(const std::string& date) { return R"({"Code":1,"Msg":"获取成功","Date":)" + date + "}"; }

TEST(ApiFirewall, SwitchesInANamespace) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  ts::NetNs ns("ap");
  ASSERT_TRUE(ns.ok());
  AppState state({});
  auto services = InitServices(state);
  ApiServer api({.state = state, .services = services});
  struct Step {
    const char* method;
    const char* args;
    std::string reply;
  } steps[] = {
      {"FireWallCheck", "[]", Ok("false")},   {"FireWallOpen", "[]", Ok("null")},
      {"FireWallCheck", "[]", Ok("true")},    {"SetInsideNetwork", "[true]", Ok("null")},
      {"GetInsideNetwork", "[]", Ok("true")}, {"SetInsideNetwork", "[false]", Ok("null")},
      {"GetInsideNetwork", "[]", Ok("false")}, {"FireWallClose", "[]", Ok("null")},
      {"FireWallCheck", "[]", Ok("false")},
  };
  ns.Do([&] {
    for (const auto& s : steps) {
      auto r = api.Call(s.method, nlohmann::json::parse(s.args));
      EXPECT_EQ(r ? *r : r.error().Message(), s.reply) << s.method << " " << s.args;
    }
  });
  saas::SetOnNetworkClosedByServer({});
  saas::SetOnDeviceCount({});
}

}  // namespace
}  // namespace pellora::app
