// The drag library's cost on a desktop's input stream and its drop latency, on a private Xvfb.
//
// 1. CPU per event: 100,000 XTEST events (button-1 presses and releases, presses and releases
//    of a letter key) go to the display while the library's monitor thread and a bare XI2
//    raw-event reader (its own connection, the same selection, nothing else) both read them.
//    Goal: the monitor's CPU time per event at most 1.2x the bare reader's, in the same run.
// 2. Release-to-drop latency: a window of class Thunar takes the XdndSelection (a drag start),
//    then XTEST releases button 1; the time from flushing the release to the drop callback.
//    Goal: median at most 2 ms, p99 at most 10 ms.
//
// Loads libuntitled.so by absolute path as the client does. Other engineers share the machine:
// the load average is printed beside the figures.
#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 100'000;     // sent: 4 per round
constexpr int kDelivered = kEvents / 2;  // raw button releases and key presses
constexpr int kDrops = 1000;
constexpr int kRounds = 5;

std::atomic<int> g_starts{0};
std::atomic<int> g_drops{0};
std::atomic<int64_t> g_drop_ns{0};

uintptr_t OnStart() {
  g_starts.fetch_add(1);
  return 0;
}
uintptr_t OnDrop(uintptr_t) {
  g_drop_ns.store(Clock::now().time_since_epoch().count());
  g_drops.fetch_add(1);
  return 0;
}

// The CPU clock of any thread of this process, by its kernel ID (what glibc's
// pthread_getcpuclockid builds).
double ThreadCpuSeconds(pid_t tid) {
  const clockid_t id = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

pid_t MonitorTid() {
  DIR* d = opendir("/proc/self/task");
  pid_t found = 0;
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "drag_monitor") found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  if (d) closedir(d);
  return found;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The least a program watching raw input can do: select the same events, read them, count.
struct BareReader {
  std::atomic<int> seen{0};
  std::atomic<bool> ready{false};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};

  void Run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint8_t opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    free(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } m{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
        XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    free(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &m.head)));
    tid = gettid();
    ready = true;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!done.load()) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7f) == XCB_GE_GENERIC &&
            reinterpret_cast<xcb_ge_generic_event_t*>(ev)->extension == opcode)
          seen.fetch_add(1);
        free(ev);
      }
      if (done.load()) break;
      poll(&fd, 1, 100);
    }
    xcb_disconnect(c);
  }
};

void Sync(xcb_connection_t* c) { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

int main() {
  auto x = vendral::testsupport::Xvfb::Start();
  if (!x) {
    std::fprintf(stderr, "drag_bench: %s\n", x.error().Message().c_str());
    return 1;
  }
  setenv("DISPLAY", (*x)->Display().c_str(), 1);

  void* lib = dlopen(UNTITLED_LIBRARY, RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "drag_bench: %s\n", dlerror());
    return 1;
  }
  auto start = reinterpret_cast<int (*)(uintptr_t (*)())>(dlsym(lib, "listen_drag_start"));
  auto drop = reinterpret_cast<int (*)(uintptr_t (*)(uintptr_t))>(dlsym(lib, "listen_drag_drop"));
  auto stop = reinterpret_cast<int (*)()>(dlsym(lib, "stop_listening"));
  start(OnStart);
  drop(OnDrop);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  // A letter key: a code whose first symbol is 'a'.
  xcb_keycode_t key = 0;
  {
    const uint8_t n = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, n), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(r); i += r->keysyms_per_keycode)
      if (syms[i] == 'a') key = static_cast<xcb_keycode_t>(setup->min_keycode + i / r->keysyms_per_keycode);
    free(r);
  }
  // The drag-start stand-in: a window of a file manager's class taking the XdndSelection.
  xcb_window_t shell = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, shell, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  static const char kClass[] = "bench\0Thunar";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, shell, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass, kClass);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "XdndSelection"), nullptr);
  const xcb_atom_t xdnd = atom->atom;
  free(atom);
  auto take_selection = [&] {
    xcb_set_selection_owner(c, shell, xdnd, XCB_CURRENT_TIME);
    xcb_flush(c);
  };

  // The monitor is listening once a drag start reaches the callback; the click resets it.
  if (!WaitUntil([&] {
        take_selection();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return g_starts.load() > 0;
      })) {
    std::fprintf(stderr, "drag_bench: the monitor never saw a drag start\n");
    return 1;
  }
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, 0, root, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, 0, root, 0, 0, 0);
  xcb_flush(c);
  WaitUntil([] { return g_drops.load() == 1; });
  const pid_t monitor = MonitorTid();

  BareReader bare;
  std::thread reader([&] { bare.Run(); });
  WaitUntil([&] { return bare.ready.load(); });

  // 1. CPU per event, in rounds: how many events one wake-up reads depends on the scheduler
  // of a loaded machine, so a single round's ratio swings; the sum over the rounds is judged.
  struct Round {
    double mon_s, bare_s;
  };
  std::vector<Round> rounds;
  int bare_target = 0;
  const auto t0 = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    const double mon0 = ThreadCpuSeconds(monitor), bare0 = ThreadCpuSeconds(bare.tid);
    for (int i = 0; i < kEvents / 4; ++i) {
      xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, 0, root, 0, 0, 0);
      xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, 0, root, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_PRESS, key, 0, root, 0, 0, 0);
      xcb_test_fake_input(c, XCB_KEY_RELEASE, key, 0, root, 0, 0, 0);
      if (i % 256 == 255) Sync(c);  // keep the server's queue, not ours, the bottleneck
    }
    Sync(c);
    bare_target += kDelivered;
    // The monitor has read everything sent before a drag start that reaches its callback.
    const int starts = g_starts.load();
    take_selection();
    if (!WaitUntil([&] { return g_starts.load() > starts && bare.seen.load() >= bare_target; })) {
      std::fprintf(stderr, "drag_bench: events lost (bare reader saw %d of %d)\n", bare.seen.load(), bare_target);
      return 1;
    }
    rounds.push_back({ThreadCpuSeconds(monitor) - mon0, ThreadCpuSeconds(bare.tid) - bare0});
    // A click ends the drag that ended the round; the bare reader sees its release too.
    const int drops = g_drops.load();
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, 0, root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, 0, root, 0, 0, 0);
    xcb_flush(c);
    bare_target += 1;
    WaitUntil([&] { return g_drops.load() > drops && bare.seen.load() >= bare_target; });
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  bare.done = true;
  reader.join();

  // 2. Release-to-drop latency.
  std::vector<double> lat;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, 0, root, 300, 300, 0);
  for (int i = 0; i < kDrops; ++i) {
    const int s = g_starts.load(), d = g_drops.load();
    take_selection();
    if (!WaitUntil([&] { return g_starts.load() > s; })) break;
    xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, 0, root, 0, 0, 0);
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, 0, root, 0, 0, 0);
    const int64_t sent = Clock::now().time_since_epoch().count();
    xcb_flush(c);
    if (!WaitUntil([&] { return g_drops.load() > d; })) break;
    lat.push_back(static_cast<double>(g_drop_ns.load() - sent) / 1e6);
  }
  stop();
  if (lat.size() != static_cast<size_t>(kDrops)) {
    std::fprintf(stderr, "drag_bench: only %zu of %d drops arrived\n", lat.size(), kDrops);
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  const double median = lat[lat.size() / 2], p99 = lat[lat.size() * 99 / 100];

  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  double mon_s = 0, bare_s = 0;
  std::string per_round;
  for (auto& r : rounds) {
    mon_s += r.mon_s;
    bare_s += r.bare_s;
    char b[16];
    std::snprintf(b, sizeof b, " %.2f", r.mon_s / r.bare_s);
    per_round += b;
  }
  const double mon_ns = mon_s * 1e9 / (kDelivered * kRounds), bare_ns = bare_s * 1e9 / (kDelivered * kRounds);
  const double ratio = mon_s / bare_s;
  std::printf("machine load (1/5/15 min): %s, %u cores\n", load.c_str(), std::thread::hardware_concurrency());
  std::printf("%d rounds of %d events sent (%d delivered to each reader per round) in %.2f s\n", kRounds, kEvents,
              kDelivered, send_s);
  std::printf("ratio per round:%s\n", per_round.c_str());
  std::printf("cpu per event: monitor %.0f ns, bare XI2 reader %.0f ns, ratio %.2f (goal <= 1.20) %s\n", mon_ns,
              bare_ns, ratio, ratio <= 1.2 ? "ok" : "MISSED");
  std::printf("release to drop callback over %d drops: median %.3f ms (goal <= 2) %s, p99 %.3f ms (goal <= 10) %s\n",
              kDrops, median, median <= 2 ? "ok" : "MISSED", p99, p99 <= 10 ? "ok" : "MISSED");
  xcb_disconnect(c);
  return 0;
}
