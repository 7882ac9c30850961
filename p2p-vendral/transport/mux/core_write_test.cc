// Writing: the write time-out under back-pressure.
#include "p2p-vendral/transport/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/transport/mux/mux_test_util.h"
#include "p2p-vendral/transport/mux/test_pattern.h"
#include "tests/support/eventually.h"

namespace vendral::transport::mux {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

TEST(MuxWriteTimeout, ZeroMeansNoDeadlineEvenUnderBackPressure) {
  Config cfg = TestConfig();
  cfg.ConnectionWriteTimeout = 0s;
  auto rp = WithTappedRawPeer(cfg, 4096);
  auto& peer = rp.peer;
  auto st = rp.sess->OpenStream();
  ASSERT_TRUE(st);
  // 256 KiB through 4 KiB socket buffers: the writer meets a full socket again and again.
  const auto data = Pattern(256 * 1024, 11);
  std::atomic<bool> wrote{false};
  std::thread w([&] { wrote = (*st)->Write(data).has_value(); });
  size_t got = 0;
  while (got < data.size()) {
    auto f = peer.Recv(true);
    ASSERT_TRUE(f);
    if (f->h.type == static_cast<uint8_t>(FrameType::kData)) got += f->h.length;
  }
  w.join();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, data.size());
  EXPECT_FALSE(rp.sess->IsClosed());
  base::MutexLock lk(rp.tap->mu);
  EXPECT_TRUE(rp.tap->set.empty());
}

TEST(MuxWriteTimeout, DeadlineMovesOnlyWhenHalfTheTimeoutIsUsed) {
  Config cfg = TestConfig();
  cfg.ConnectionWriteTimeout = 1h;
  const auto before = base::SteadyClock::now();  // the start-up ping is the first write
  auto rp = WithTappedRawPeer(cfg);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rp.sess->OpenStream());
    ASSERT_TRUE(rp.peer.Recv());
  }
  base::MutexLock lk(rp.tap->mu);
  ASSERT_EQ(rp.tap->set.size(), 1u);  // 20 writes well inside half an hour share one deadline
  EXPECT_GE(rp.tap->set[0], before + 1h);
}

}  // namespace
}  // namespace vendral::transport::mux
