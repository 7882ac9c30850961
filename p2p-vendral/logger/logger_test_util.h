// Test fixture of the logger's tests: a fresh folder for log files, and the process-wide
// logger put back to a quiet state with every hook cleared when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "p2p-vendral/logger/logger.h"
#include "tests/support/files.h"

namespace vendral::logger::testing {

inline std::string ReadFile(const std::filesystem::path& p) { return testsupport::ReadAll(p.string()); }

class LoggerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearCallbackSink();
    ClearStartupLogOverride();
    Config d = DefaultConfig();
    d.Outputs = {"discard"};
    (void)Init(&d);  // closes the test's log files before the folder goes
  }

  testsupport::TempDir tmp_;
  std::filesystem::path dir_{tmp_.path()};
};

}  // namespace vendral::logger::testing
