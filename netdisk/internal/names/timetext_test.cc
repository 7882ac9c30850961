/*
 * Checks formatting, parsing and local days around one fixed instant, 2025-03-01T00:00:00Z. The
 * fixture pins the zone to UTC+8 so the local results do not depend on the machine, and puts the
 * old zone back afterwards.
 */
#include "netdisk/internal/names/timetext.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace netdisk::names {
namespace {

using namespace std::chrono;

class TimeText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The text is copied because setenv below may invalidate getenv's pointer.
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeText, FormatsLocalWithTrimmedFraction) {
  Time t = system_clock::from_time_t(1740787200);  // 2025-03-01T00:00:00Z
  EXPECT_EQ(FormatTime(t), "2025-03-01T08:00:00+08:00");
  EXPECT_EQ(FormatTime(t + milliseconds(500)), "2025-03-01T08:00:00.5+08:00");
  EXPECT_EQ(FormatTime(t + nanoseconds(123456789)), "2025-03-01T08:00:00.123456789+08:00");
  EXPECT_EQ(FormatTime(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST_F(TimeText, ParsesWhatItWritesAndQueryBounds) {
  Time t = system_clock::from_time_t(1740787200) + nanoseconds(10);
  EXPECT_EQ(ParseTime(FormatTime(t)), t);
  EXPECT_EQ(ParseTime("2025-03-01T00:00:00Z"), system_clock::from_time_t(1740787200));
  EXPECT_EQ(ParseTime("0001-01-01T00:00:00Z"), kZeroTime);
  EXPECT_EQ(ParseBound("2025-03-01T08:00:00 08:00"), system_clock::from_time_t(1740787200));
  // In order: empty, not a date, no time, no zone, month 13.
  for (const char* bad : {"", "yesterday", "2025-03-01", "2025-03-01T00:00:00", "2025-13-01T00:00:00Z"})
    EXPECT_TRUE(IsZero(ParseBound(bad))) << bad;
}

TEST_F(TimeText, LocalDays) {
  // Still 28 February in UTC, so a date taken from UTC would fail here.
  Time t = system_clock::from_time_t(1740787200 - 3600);  // 07:00 local on 1 March
  EXPECT_EQ(LocalDate(t), "2025-03-01");
  EXPECT_EQ(LocalMidnight("2025-03-01"), system_clock::from_time_t(1740787200 - 8 * 3600));
  // 2025 is not a leap year, so day 29 rolls over to 1 March.
  EXPECT_EQ(NextLocalMidnight("2025-02-28"), LocalMidnight("2025-03-01"));
  EXPECT_FALSE(LocalMidnight("notes"));
}

}  // namespace
}  // namespace netdisk::names
