#include "base/time_text.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_tz.h"

namespace base {
namespace {

using vendral::testsupport::ScopedTZ;

// 2025-03-07 14:05:09 at UTC+08:00.
constexpr int64_t kSec = 1741327509;

WallTime At(int64_t sec, int64_t nanos) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(sec) +
                                                                  std::chrono::nanoseconds(nanos)));
}

const TimeLayout kLocal;
const TimeLayout kStored{.dateTimeSep = ' ', .utcAsZ = false};
const TimeLayout kPlusEight{.offset = std::chrono::hours(8)};

TEST(TimeText, RFC3339WithTrailingZerosDropped) {
  struct Case {
    const char* tz;
    const TimeLayout& layout;
    int64_t sec, nanos;
    std::string want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", kLocal, kSec, 0, "2025-03-07T14:05:09+08:00"},
      {"Asia/Shanghai", kLocal, kSec, 500000000, "2025-03-07T14:05:09.5+08:00"},
      {"Asia/Shanghai", kLocal, kSec, 123456789, "2025-03-07T14:05:09.123456789+08:00"},
      {"Asia/Shanghai", kLocal, kSec, 1000, "2025-03-07T14:05:09.000001+08:00"},
      {"UTC", kLocal, kSec, 120000000, "2025-03-07T06:05:09.12Z"},
      {"America/New_York", kLocal, kSec, 0, "2025-03-07T01:05:09-05:00"},
      {"Asia/Kolkata", kLocal, kSec, 0, "2025-03-07T11:35:09+05:30"},
      // Before the epoch the fraction still counts forward from the whole second.
      {"UTC", kLocal, -1, 250000000, "1969-12-31T23:59:59.25Z"},
      // The database's layout: a space, and UTC as an offset.
      {"UTC", kStored, kSec, 123456789, "2025-03-07 06:05:09.123456789+00:00"},
      {"Asia/Shanghai", kStored, kSec, 0, "2025-03-07 14:05:09+08:00"},
      // A fixed zone whatever the machine's: 16:00 UTC on New Year's Eve is already next year.
      {"America/New_York", kPlusEight, 1'704'038'400, 0, "2024-01-01T00:00:00+08:00"},
      {"UTC", kPlusEight, 1'700'000'000, 45600000, "2023-11-15T06:13:20.0456+08:00"},
      {"UTC", kPlusEight, 1'700'000'000, 1, "2023-11-15T06:13:20.000000001+08:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    std::string out;
    // A different second first, so the per-thread cache cannot answer from an earlier zone.
    AppendRFC3339Nano(out, At(c.sec - 1, 0), c.layout);
    out.clear();
    AppendRFC3339Nano(out, At(c.sec, c.nanos), c.layout);
    EXPECT_EQ(out, c.want) << c.tz << " " << c.sec << " " << c.nanos;
    EXPECT_EQ(RFC3339Nano(At(c.sec, c.nanos), c.layout), c.want);
  }
}

// The cache of one second is per zone: the same second asked in two zones in turn gives each its own.
TEST(TimeText, SameSecondInTwoZones) {
  ScopedTZ tz("UTC");
  std::string a, b, c;
  AppendDateTime(a, At(kSec, 0));
  AppendDateTime(b, At(kSec, 0), {.offset = std::chrono::hours(8), .dateTimeSep = ' '});
  AppendDateTime(c, At(kSec, 999'999'999));
  EXPECT_EQ(a, "2025-03-07T06:05:09");
  EXPECT_EQ(b, "2025-03-07 14:05:09");
  EXPECT_EQ(c, "2025-03-07T06:05:09");
  std::string d;
  AppendDateTimeNano(d, At(kSec, 120'000'000), {.dateTimeSep = ' '});
  EXPECT_EQ(d, "2025-03-07 06:05:09.12");
}

}  // namespace
}  // namespace base
