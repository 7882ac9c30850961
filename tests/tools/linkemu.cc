// vendral_linkemu: a user-space link emulator for tests, for kernels without netem.
//
// Opens a TUN device; every packet the kernel routes into it is held for the set delay,
// dropped with the set probability, and then written back into the same device, from where
// the kernel forwards it on. A router namespace sends forwarded traffic through the device
// with policy routing (see tests/support/netns.h, LinkPath).
//
//   vendral_linkemu --dev emu0 --delay-ms 20 [--loss-pct 0] [--seed N]
//
// Prints "ready" on standard output once the device is up; runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Held {
  std::chrono::steady_clock::time_point due;
  std::vector<uint8_t> data;
};

int Usage() {
  std::fprintf(stderr, "usage: vendral_linkemu --dev NAME --delay-ms N [--loss-pct P] [--seed S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev;
  double delay_ms = 0, loss_pct = 0;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dev")
      dev = v;
    else if (k == "--delay-ms")
      delay_ms = std::atof(v.c_str());
    else if (k == "--loss-pct")
      loss_pct = std::atof(v.c_str());
    else if (k == "--seed")
      seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else
      return Usage();
  }
  if (dev.empty() || dev.size() >= IFNAMSIZ || delay_ms < 0 || loss_pct < 0 || loss_pct > 100) return Usage();

  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    return 1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq up{};
  std::strncpy(up.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &up) != 0) {
    std::perror("SIOCGIFFLAGS");
    return 1;
  }
  up.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &up) != 0) {
    std::perror("SIOCSIFFLAGS");
    return 1;
  }
  close(s);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pct(0.0, 100.0);
  const auto delay = std::chrono::microseconds(static_cast<int64_t>(delay_ms * 1000));
  std::deque<Held> queue;  // one fixed delay keeps it ordered by due time
  std::vector<uint8_t> buf(65536);
  while (!g_stop) {
    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    if (!queue.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(queue.front().due - now).count();
      timeout = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & POLLIN)) {
      for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        if (loss_pct > 0 && pct(rng) < loss_pct) continue;
        queue.push_back({std::chrono::steady_clock::now() + delay, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
    now = std::chrono::steady_clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      (void)!write(fd, queue.front().data.data(), queue.front().data.size());
      queue.pop_front();
    }
  }
  close(fd);
  return 0;
}
