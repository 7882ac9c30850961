// The wire frame's header.
#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "base/net.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// Each row pairs a header with its exact bytes, so a mistake shared by Encode and Decode cannot
// cancel itself out. In the second row the flags are 4 | 2 = 6 and the length 65524 is 0xfff4, so
// a swapped byte order would show.
TEST(MuxFrame, HeaderIsBigEndianTwelveBytes) {
  struct Case {
    Header h;
    std::array<uint8_t, 12> wire;
  } cases[] = {
      {{0, 1, kFlagSYN, 1, 0}, {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
      {{0, 0, kFlagFIN | kFlagACK, 0x01020304, 65524}, {0, 0, 0, 6, 1, 2, 3, 4, 0, 0, 0xff, 0xf4}},
      {{0, 2, kFlagACK, 0, 0xdeadbeef}, {0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}},
      {{0, 3, 0, 0, kGoAwayProtoErr}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 12> out{};
    c.h.Encode(out.data());
    EXPECT_EQ(out, c.wire);
    // Decodes the expected bytes rather than out, so this half does not depend on what Encode
    // produced.
    Header d = Header::Decode(c.wire.data());
    EXPECT_EQ(d.type, c.h.type);
    EXPECT_EQ(d.flags, c.h.flags);
    EXPECT_EQ(d.stream_id, c.h.stream_id);
    EXPECT_EQ(d.length, c.h.length);
  }
}

}  // namespace
}  // namespace vendral::transport::mux
