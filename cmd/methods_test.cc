// The page events the main mode makes of the installer download's progress.
#include "cmd/methods.h"

#include <gtest/gtest.h>

#include <vector>

namespace pellora::cmd {
namespace {

TEST(DownloadProgress, OneEventPerWholePercent) {
  std::vector<double> sent;
  auto progress = WholePercents([&](double p) { sent.push_back(p); });
  for (double p : {0.0, 0.01, 0.99, 1.0, 1.5, 2.25, 2.5, 99.99, 100.0}) progress(p);
  EXPECT_EQ(sent, (std::vector<double>{0.0, 1.0, 2.25, 99.99, 100.0}));
}

}  // namespace
}  // namespace pellora::cmd
