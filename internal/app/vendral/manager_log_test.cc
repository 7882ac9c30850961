// The supervisor's log: what reaches its file and the console at each application log level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/app/vendral/manager_log.h"
#include "pkg/log.h"
#include "tests/support/files.h"

namespace pellora::vendral {
namespace {

namespace ts = ::vendral::testsupport;

std::string FileUnder(const std::string& dir, const std::string& name) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().filename() == name) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
  return "";
}

// Call-by-call detail stays out of a log at INFO, and every console echo is a line of its own.
TEST(ManagerLog, DetailOnlyAtDebugAndEveryEchoEndsItsLine) {
  const auto old = pkg::AppLog().GetLevel();
  ts::TempDir dir;
  ManagerLog log("vendral", "vendral_manager.log");
  log.SetLogDir(dir.path());

  pkg::AppLog().SetLevel(pkg::Level::Info);
  testing::internal::CaptureStdout();
  log.Infof("daemon started pid={}", 7);
  log.Debugf("request begin method={}", "GET");
  log.Infof("daemon stopped");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vendral] daemon started pid=7\n[vendral] daemon stopped\n");

  pkg::AppLog().SetLevel(pkg::Level::Debug);
  testing::internal::CaptureStdout();
  log.Debugf("request ok method={}", "POST");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vendral] request ok method=POST\n");
  pkg::AppLog().SetLevel(old);

  const std::string file = FileUnder(dir.path(), "vendral_manager.log");
  EXPECT_NE(file.find("] [INFO] daemon started pid=7\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("request begin"), std::string::npos) << file;
  EXPECT_NE(file.find("] [DEBUG] request ok method=POST\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace pellora::vendral
