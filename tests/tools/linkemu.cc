// vendral_linkemu: a user-space link emulator for tests, for kernels without netem.
//
// Opens one TUN device per `--dev`; every packet the kernel routes into a device is held for
// the set delay, dropped with the set probability, and then written back into the same
// device, from where the kernel forwards it on. A router namespace sends each direction of
// the forwarded traffic through its own device with policy routing (see tests/support/netns.h,
// LinkPath).
//
//   vendral_linkemu --dev emu0 [--dev emu1] --delay-ms 20 [--loss-pct 0] [--seed N]
//                   [--jitter-ms J] [--reorder-pct P --reorder-ms M] [--rate DEV=MBIT --queue-ms Q]
//
// --jitter-ms: each packet's delay drawn evenly from delay +- J (packets overtake each other, as
// behind netem's jitter). --reorder-pct/--reorder-ms: that share of packets is held M ms longer,
// the rest keep their order. --rate: the device sends at most MBIT Mbit/s (a bottleneck in that
// direction only), queueing up to --queue-ms of data (default 50) and dropping beyond, as tbf.
// Each device has a thread of its own. Writing a packet back into a TUN device runs the
// kernel's whole forwarding path (routing, the veth, the receiver's socket) on the writing
// thread, so one thread serving both directions was the slowest hop of a test path: the
// acknowledgements of one direction took turns with the data of the other. Packets wait in a
// preallocated ring (no allocation per packet); a full ring leaves them in the device queue.
//
// Prints "ready" on standard output once every device is up; runs until SIGTERM or SIGINT,
// then prints per device what it forwarded and dropped on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSlotBytes = 2048;  // above the device MTU (1500)
constexpr size_t kSlots = 16384;     // ~1.6 s of 100 MB/s; far more than a test path holds in flight
constexpr int kReadBurst = 256;      // reads between two looks at the due packets

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vendral_linkemu --dev NAME [--dev NAME]... --delay-ms N [--loss-pct P] [--seed S] [--jitter-ms J]\n"
               "       [--reorder-pct P --reorder-ms M] [--rate NAME=MBIT]... [--queue-ms Q]\n");
  return 2;
}

// What a lane does to each packet besides the fixed delay and the loss.
struct Shaping {
  int64_t jitter_ns = 0;
  double reorder_pct = 0;
  int64_t reorder_ns = 0;
  double rate_bps = 0;  // 0: no bottleneck
  int64_t queue_ns = 50'000'000;
};

int OpenTun(const std::string& dev) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/net/tun");
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::perror("TUNSETIFF");
    close(fd);
    return -1;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq up{};
  std::strncpy(up.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0;
  if (ok) {
    up.ifr_flags |= IFF_UP;
    ok = ioctl(s, SIOCSIFFLAGS, &up) == 0;
  }
  if (s >= 0) close(s);
  if (!ok) {
    std::perror("bringing the device up");
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One direction of the link: a TUN device and the packets it holds.
class Lane {
 public:
  Lane(std::string name, int fd, int64_t delay_ns, double loss_pct, Shaping shaping, unsigned seed)
      : name_(std::move(name)),
        fd_(fd),
        delay_ns_(delay_ns),
        loss_pct_(loss_pct),
        shaping_(shaping),
        rng_(seed),
        data_(new uint8_t[kSlots * kSlotBytes]),
        len_(new uint16_t[kSlots]),
        due_(new int64_t[kSlots]) {}

  // Serves the device until `stop_fd` becomes readable.
  void Run(int stop_fd) {
    std::uniform_real_distribution<double> pct(0.0, 100.0);
    while (true) {
      const bool full = count_ == kSlots;
      pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd_, static_cast<short>(full ? 0 : POLLIN), 0}};
      timespec wait{};
      timespec* timeout = nullptr;  // nothing held: sleep until a packet or the stop
      if (count_ > 0 || !held_.empty()) {
        int64_t next = count_ > 0 ? due_[head_] : held_.begin()->first;
        if (!held_.empty()) next = std::min(next, held_.begin()->first);
        const int64_t left = std::max<int64_t>(0, next - NowNs());
        wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
        wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
        timeout = &wait;
      }
      if (ppoll(p, 2, timeout, nullptr) < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) break;
      if (p[1].revents & POLLIN) {
        for (int i = 0; i < kReadBurst && count_ < kSlots; i++) {
          const size_t slot = (head_ + count_) % kSlots;
          ssize_t n = read(fd_, &data_[slot * kSlotBytes], kSlotBytes);
          if (n <= 0) break;
          if (loss_pct_ > 0 && pct(rng_) < loss_pct_) {
            dropped_++;
            continue;
          }
          int64_t due = NowNs();
          if (shaping_.rate_bps > 0) {
            // Sent once the bottleneck has sent what queued before it; dropped where that
            // queue is longer than the bottleneck may hold.
            const int64_t start = std::max(due, busy_until_);
            if (start - due > shaping_.queue_ns) {
              dropped_++;
              continue;
            }
            busy_until_ = start + static_cast<int64_t>(static_cast<double>(n) * 8e9 / shaping_.rate_bps);
            due = busy_until_;
          }
          due += delay_ns_;
          int64_t extra = 0;
          if (shaping_.jitter_ns > 0)
            extra = std::uniform_int_distribution<int64_t>(-shaping_.jitter_ns, shaping_.jitter_ns)(rng_);
          else if (shaping_.reorder_pct > 0 && pct(rng_) < shaping_.reorder_pct)
            extra = shaping_.reorder_ns;
          if (extra != 0) {
            // Out of the due-ordered ring: held apart until its own time.
            held_.emplace(due + extra, std::vector<uint8_t>(&data_[slot * kSlotBytes], &data_[slot * kSlotBytes] + n));
            continue;
          }
          len_[slot] = static_cast<uint16_t>(n);
          due_[slot] = due;
          count_++;
        }
      }
      const int64_t now = NowNs();
      while (count_ > 0 && due_[head_] <= now) {
        (void)!write(fd_, &data_[head_ * kSlotBytes], len_[head_]);
        forwarded_++;
        head_ = (head_ + 1) % kSlots;
        count_--;
      }
      while (!held_.empty() && held_.begin()->first <= now) {
        (void)!write(fd_, held_.begin()->second.data(), held_.begin()->second.size());
        forwarded_++;
        held_.erase(held_.begin());
      }
    }
  }

  void Report() const {
    std::fprintf(stderr, "%s: forwarded %llu dropped %llu\n", name_.c_str(),
                 static_cast<unsigned long long>(forwarded_), static_cast<unsigned long long>(dropped_));
  }

 private:
  const std::string name_;
  const int fd_;
  const int64_t delay_ns_;
  const double loss_pct_;
  const Shaping shaping_;
  std::mt19937 rng_;
  int64_t busy_until_ = 0;  // when the bottleneck has sent what is queued
  std::multimap<int64_t, std::vector<uint8_t>> held_;  // jittered or reordered packets by due time
  // A ring ordered by due time: one fixed delay keeps arrival order. Left uninitialised, so
  // only the slots a run uses are ever faulted in.
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint16_t[]> len_;
  std::unique_ptr<int64_t[]> due_;
  size_t head_ = 0, count_ = 0;
  uint64_t forwarded_ = 0, dropped_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> devs;
  double delay_ms = 0, loss_pct = 0, jitter_ms = 0, reorder_pct = 0, reorder_ms = 0, queue_ms = 50;
  std::map<std::string, double> rate_mbit;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dev")
      devs.push_back(v);
    else if (k == "--delay-ms")
      delay_ms = std::atof(v.c_str());
    else if (k == "--loss-pct")
      loss_pct = std::atof(v.c_str());
    else if (k == "--seed")
      seed = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--jitter-ms")
      jitter_ms = std::atof(v.c_str());
    else if (k == "--reorder-pct")
      reorder_pct = std::atof(v.c_str());
    else if (k == "--reorder-ms")
      reorder_ms = std::atof(v.c_str());
    else if (k == "--queue-ms")
      queue_ms = std::atof(v.c_str());
    else if (k == "--rate" && v.find('=') != std::string::npos && std::atof(v.c_str() + v.find('=') + 1) > 0)
      rate_mbit[v.substr(0, v.find('='))] = std::atof(v.c_str() + v.find('=') + 1);
    else
      return Usage();
  }
  if (devs.empty() || delay_ms < 0 || loss_pct < 0 || loss_pct > 100 || jitter_ms < 0 || jitter_ms > delay_ms ||
      reorder_pct < 0 || reorder_pct > 100 || reorder_ms < 0 || queue_ms < 0)
    return Usage();
  for (const auto& [d, r] : rate_mbit)
    if (std::find(devs.begin(), devs.end(), d) == devs.end()) return Usage();
  for (const auto& d : devs)
    if (d.empty() || d.size() >= IFNAMSIZ) return Usage();

  // The signals are taken by sigwait below; every thread inherits the block.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    std::perror("eventfd");
    return 1;
  }
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<int> fds;
  for (size_t i = 0; i < devs.size(); i++) {
    int fd = OpenTun(devs[i]);
    if (fd < 0) return 1;
    fds.push_back(fd);
    Shaping sh;
    sh.jitter_ns = static_cast<int64_t>(jitter_ms * 1e6);
    sh.reorder_pct = reorder_pct;
    sh.reorder_ns = static_cast<int64_t>(reorder_ms * 1e6);
    if (auto r = rate_mbit.find(devs[i]); r != rate_mbit.end()) sh.rate_bps = r->second * 1e6;
    sh.queue_ns = static_cast<int64_t>(queue_ms * 1e6);
    lanes.push_back(std::make_unique<Lane>(devs[i], fd, static_cast<int64_t>(delay_ms * 1e6), loss_pct, sh,
                                           seed + static_cast<unsigned>(i)));
  }
  std::vector<std::thread> threads;
  for (auto& l : lanes) threads.emplace_back([&l, stop] { l->Run(stop); });
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&sigs, &sig);
  const uint64_t one = 1;
  (void)!write(stop, &one, sizeof one);
  for (auto& t : threads) t.join();
  for (auto& l : lanes) l->Report();
  for (int fd : fds) close(fd);
  close(stop);
  return 0;
}
