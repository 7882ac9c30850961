// Two adapters in two network namespaces, joined by a pump that carries their packets one by
// one as a tunnel would: one side with segmentation offloads (or with them refused by the
// kernel), the other without. TCP over IPv4 and IPv6 carries data both ways, and ping answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "p2p-vendral/tun/native_tun.h"
#include "base/mutex.h"
#include "p2p-vendral/tun/netns_test_util.h"
#include "tests/support/log_capture.h"

namespace vendral::tun {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBytes = 8 << 20;
constexpr uint16_t kPort = 5001;

uint8_t PatternAt(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 131 + i / 977 + seed) & 0xff); }

// A thread that moves into a network namespace of its own and runs what it is given there.
class NetnsThread {
 public:
  NetnsThread() : thread_([this] { Loop(); }) {}
  ~NetnsThread() {
    Run([this] { stop_ = true; });
    thread_.join();
  }
  template <class F>
  auto Run(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto fut = task.get_future();
    {
      base::MutexLock lk(mu_);
      todo_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    fut.wait();
    return fut.get();
  }
 private:
  void Loop() {
    if (::unshare(CLONE_NEWNET) != 0) ADD_FAILURE() << "unshare: " << std::strerror(errno);
    while (!stop_) {
      std::function<void()> f;
      {
        base::MutexLock lk(mu_);
        cv_.Wait(mu_, [&] { return !todo_.empty(); });
        f = std::move(todo_.front());
        todo_.erase(todo_.begin());
      }
      f();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::function<void()>> todo_;
  bool stop_ = false;
  std::thread thread_;
};

// Carries every packet read from one adapter to the other, one packet per buffer, until the
// reading adapter closes.
std::thread Pump(NativeTUN& from, NativeTUN& to) {
  return std::thread([&from, &to] {
    std::vector<std::array<uint8_t, 2048>> store(kBatchSize);
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(kBatchSize);
    std::vector<std::span<const uint8_t>> out;
    for (;;) {
      auto n = from.BatchRead(bufs, sizes, 0);
      if (!n) return;
      out.clear();
      for (int i = 0; i < *n; ++i) out.emplace_back(bufs[i].data(), sizes[i]);
      (void)to.BatchWrite(out, 0);
    }
  });
}

void SetTimeouts(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends kBytes of the pattern, then stops sending.
bool SendAll(int fd, uint8_t seed) {
  std::vector<uint8_t> chunk(256 << 10);
  for (size_t off = 0; off < kBytes;) {
    const size_t n = std::min(chunk.size(), kBytes - off);
    for (size_t i = 0; i < n; ++i) chunk[i] = PatternAt(off + i, seed);
    for (size_t done = 0; done < n;) {
      ssize_t w = ::send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    off += n;
  }
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Reads until the peer stops sending; the count of bytes that matched the pattern in order.
size_t ReceiveAll(int fd, uint8_t seed) {
  std::vector<uint8_t> buf(256 << 10);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return got;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[static_cast<size_t>(i)] != PatternAt(got, seed)) return got;
      ++got;
    }
  }
}

sockaddr_storage Addr(const char* ip) {
  sockaddr_storage ss{};
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kPort);
    ::inet_pton(AF_INET6, ip, &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kPort);
    ::inet_pton(AF_INET, ip, &a->sin_addr);
  }
  return ss;
}

int Refused(int, unsigned) {
  errno = EINVAL;
  return -1;
}

struct Row {
  const char* name;
  bool refuse;  // the kernel refuses A's offload request
};

class OffloadNetns : public ::testing::TestWithParam<Row> {};

TEST_P(OffloadNetns, DataBothWaysAndPing) {
  if (!testing::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
  const Row& row = GetParam();
  testsupport::LogCapture logs;
  NetnsThread nsA, nsB;
  NativeTUN a(logger::NewLogger("tun")), b(logger::NewLogger("tun"));
  if (row.refuse) a.SetOffloadCallForTest(Refused);
  b.SetOffload(false);
  auto bring_up = [](NativeTUN& tun, const char* name, const char* v4, const char* v6) {
    config::TUNConfig c;
    c.Name = name;
    c.MTU = 1400;
    ASSERT_TRUE(tun.Create(c));
    ASSERT_TRUE(tun.AddAddress(*base::IPPrefix::Parse(v4)));
    ASSERT_TRUE(testing::Exec({"ip", "addr", "add", v6, "dev", name, "nodad"}));
    ASSERT_TRUE(tun.Up());
  };
  nsA.Run([&] { bring_up(a, "pfa0", "10.40.0.1/24", "fd40::1/64"); });
  nsB.Run([&] { bring_up(b, "pfb0", "10.40.0.2/24", "fd40::2/64"); });
  EXPECT_EQ(a.Offloading(), !row.refuse);
  EXPECT_FALSE(b.Offloading());
  EXPECT_EQ(logs.Count("TUN offloads refused by the kernel, moving one packet per call: name=pfa0"),
            row.refuse ? 1 : 0);

  std::thread ab = Pump(a, b), ba = Pump(b, a);
  for (const char* dst : {"10.40.0.2", "fd40::2"}) {
    SCOPED_TRACE(dst);
    nsA.Run([&] { EXPECT_TRUE(testing::Exec({"ping", "-c", "3", "-i", "0.2", "-W", "10", dst})); });
    const auto addr = Addr(dst);
    const int family = addr.ss_family;
    int lfd = nsB.Run([&] {
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      EXPECT_EQ(::listen(fd, 1), 0);
      return fd;
    });
    // B takes A's data, then answers with its own; A sends, then takes B's.
    auto server = std::async(std::launch::async, [&] {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return size_t{0};
      SetTimeouts(c);
      size_t got = ReceiveAll(c, 1);
      EXPECT_TRUE(SendAll(c, 2));
      ::close(c);
      return got;
    });
    size_t back = nsA.Run([&] {
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SetTimeouts(fd);
      EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      EXPECT_TRUE(SendAll(fd, 1));
      size_t got = ReceiveAll(fd, 2);
      ::close(fd);
      return got;
    });
    ASSERT_EQ(server.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(server.get(), kBytes) << "A to B";
    EXPECT_EQ(back, kBytes) << "B to A";
    ::close(lfd);
  }
  EXPECT_EQ(a.OffloadDrops(), 0u);
  // A's kernel handed over super-packets, and B's packets reached it joined wherever a batch
  // held a run of one flow.
  if (!row.refuse) {
    EXPECT_GT(a.SplitReads(), 0u);
    EXPECT_GT(a.JoinedPackets(), 0u);
  }
  (void)a.Close();
  (void)b.Close();
  ab.join();
  ba.join();
}

INSTANTIATE_TEST_SUITE_P(Adapter, OffloadNetns,
                         ::testing::Values(Row{"Offloaded", false}, Row{"OffloadRefused", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendral::tun
