/*
 * Checks the shape of timeValueText with patterns instead of fixed text, since the date, zone and
 * monotonic reading depend on the machine and the run.
 */
#include "p2p-vendral/connection/wire/time_text.h"

#include <gtest/gtest.h>

#include <regex>

namespace vendral::connection {
namespace {

TEST(TimeText, TimeValueText) {
  const auto wall = base::WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(500);
  const std::string t = timeValueText(wall, base::SteadyClock::now());
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.5 [+-]\d{4} \S+ m=\+\d+\.\d{9})"))) << t;
  // A whole second prints no fraction at all, not even the dot.
  const std::string whole = timeValueText(base::WallTime(std::chrono::seconds(1'700'000'000)), base::SteadyClock::now());
  EXPECT_TRUE(std::regex_match(whole, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} .*)"))) << whole;
}

}  // namespace
}  // namespace vendral::connection
