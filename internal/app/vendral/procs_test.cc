// Port holders over IPv4 and IPv6, and the image-name rule, inside a namespace of its own.
#include "internal/app/vendral/procs.h"

#include <gtest/gtest.h>

#include "internal/app/vendral/testdata/test_env.h"
#include "tests/support/eventually.h"

namespace pellora::vendral {
namespace {

using namespace testenv;
using ts::Eventually;

TEST(Procs, PortHoldersAndKnownImages) {
  if (!ts::CanUseNamespaces()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = MakeNs("p");
  ASSERT_TRUE(ns);
  ts::TempDir dir;
  ns->Do([&] {
    EXPECT_FALSE(PIDListeningOnPort(18080).has_value());

    // socat on each family; its name is no program of the system.
    for (const std::string listen : {"TCP4-LISTEN:18080,bind=127.0.0.1,reuseaddr", "TCP6-LISTEN:18081,bind=[::1],reuseaddr"}) {
      auto socat = ts::Process::Start({"socat", listen, "SYSTEM:true"});
      ASSERT_TRUE(socat.has_value()) << socat.error().What();
      const int port = listen.find("18080") != std::string::npos ? 18080 : 18081;
      ASSERT_TRUE(Eventually([&] { return PIDListeningOnPort(port) == (*socat)->Pid(); })) << listen;
      EXPECT_FALSE(IsKnownSubprocessImage((*socat)->Pid()));
    }

    // A known program still counts after its file was replaced on disk ("... (deleted)"), and
    // only by its exact base name.
    for (const auto& [name, known] : std::vector<std::pair<std::string, bool>>{
             {"osselhost", true}, {"vendral_subprocess", true}, {"Pellora", true}, {"pellora", false},
             {"quellweb.exe", false}}) {
      std::string exe = Install(STANDIN_BIN, dir / name, name);
      auto p = ts::Process::Start({exe, "--port", "18082"}, "standin: listening on 18082");
      ASSERT_TRUE(p.has_value()) << name;
      std::filesystem::remove(exe);
      EXPECT_EQ(IsKnownSubprocessImage((*p)->Pid()), known) << name;
      EXPECT_EQ(PIDListeningOnPort(18082), (*p)->Pid()) << name;
    }
    EXPECT_FALSE(IsKnownSubprocessImage(999999999));
    EXPECT_FALSE(KillPIDTree(999999999).has_value());
  });
}

}  // namespace
}  // namespace pellora::vendral
