// The mesh's traffic speed: the core daemon's TUN adapter counters read twice, one second
// apart. A measurement is reused for a second, so several pages polling at once cause one.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace pellora::speed {

struct SpeedData {
  uint64_t sent = 0;  // bytes per second
  uint64_t recv = 0;
};
// {"sent", "recv"} in this order.
nlohmann::ordered_json ToJSON(const SpeedData& d);

// One adapter's counters since they began.
struct StatsItem {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

// Every adapter's counters, from one rtnetlink link dump bounded by 10 s.
base::Result<std::vector<StatsItem>> Get();

// The change between two readings of the adapter `name`. A counter that went down (the
// adapter was made anew) or an adapter missing from either reading gives 0 for that part:
// the bare difference would be a wrapped value near 2^64.
SpeedData Difference(const std::vector<StatsItem>& first, const std::vector<StatsItem>& second,
                     const std::string& name);

class speedService {
 public:
  struct Deps {
    // The running core daemon's adapter name; empty when there is no cloud client, current
    // network or daemon access, or the daemon names none.
    std::function<std::string()> adapter_name;
    // Get, unless a test reads its own.
    std::function<base::Result<std::vector<StatsItem>>()> read{};
  };
  explicit speedService(Deps deps, base::Clock& clock = base::Clock::Real());

  // 0 and 0 without an adapter (not cached); a failed read is the failure and leaves the
  // cache as it was. Blocks about a second when it measures, unless `stop` ends first: then
  // the context's error, nothing cached (a quit must not wait out the window).
  base::Result<SpeedData> GetSpeed(const base::Context& stop = base::Background());

 private:
  std::optional<SpeedData> Fresh();

  Deps deps_;
  base::Clock& clock_;
  base::Mutex cache_mu_;
  bool have_ GUARDED_BY(cache_mu_) = false;
  SpeedData last_ GUARDED_BY(cache_mu_);
  base::TimePoint at_ GUARDED_BY(cache_mu_){};
  // Lets one measurement run at a time; those queued behind it find its result in the cache.
  base::Mutex measure_mu_;
};

}  // namespace pellora::speed
