/*
 * Turns two readings of the adapters' byte counters into a rate for one adapter. GetSpeed answers
 * from the cache while Fresh allows it; otherwise it reads, sleeps for kWindow, reads again and
 * stores what Difference gives. measure_mu_ is held through all of that, cache_mu_ just for short
 * looks at the cache.
 */
#include "internal/app/speed/speed.h"

#include "base/context.h"
#include "base/mutex.h"
#include "shared/rtnl/rtnl.h"

namespace pellora::speed {

namespace {
// Both the gap between readings and the cache's lifetime. At one second the byte difference is
// already a per-second rate; another length would need a division.
constexpr auto kWindow = std::chrono::seconds(1);
constexpr auto kReadTimeout = std::chrono::seconds(10);

// The result points into `list`, so it must not outlive it.
const StatsItem* Find(const std::vector<StatsItem>& list, const std::string& name) {
  for (const auto& s : list)
    if (s.Name == name) return &s;
  return nullptr;
}
}  // namespace

nlohmann::ordered_json ToJSON(const SpeedData& d) {
  nlohmann::ordered_json j;
  j["sent"] = d.sent;
  j["recv"] = d.recv;
  return j;
}

base::Result<std::vector<StatsItem>> Get() {
  auto links = vendral::rtnl::ListLinkStats(kReadTimeout);
  if (!links) return base::Fail(links.error());
  std::vector<StatsItem> out;
  out.reserve(links->size());
  for (auto& l : *links) out.push_back(StatsItem{std::move(l.name), l.rx_bytes, l.tx_bytes});
  return out;
}

SpeedData Difference(const std::vector<StatsItem>& first, const std::vector<StatsItem>& second,
                     const std::string& name) {
  const StatsItem* a = Find(first, name);
  const StatsItem* b = Find(second, name);
  if (!a || !b) return {};
  auto delta = [](uint64_t from, uint64_t to) { return to >= from ? to - from : 0; };
  // Sent comes first, so Tx precedes Rx: Tx 200 to 2700 and Rx 100 to 1100 give {2500, 1000}.
  return SpeedData{delta(a->TxBytes, b->TxBytes), delta(a->RxBytes, b->RxBytes)};
}

speedService::speedService(Deps deps, base::Clock& clock) : deps_(std::move(deps)), clock_(clock) {
  if (!deps_.read) deps_.read = Get;
}

std::optional<SpeedData> speedService::Fresh() {
  base::MutexLock lk(cache_mu_);
  // A result aged 999 ms is reused; at exactly 1 s it is stale.
  if (have_ && clock_.Now() - at_ < kWindow) return last_;
  return std::nullopt;
}

base::Result<SpeedData> speedService::GetSpeed(const base::Context& stop) {
  if (auto d = Fresh()) return *d;
  base::MutexLock measuring(measure_mu_);
  if (auto d = Fresh()) return *d;  // measured while this caller queued

  std::string name = deps_.adapter_name ? deps_.adapter_name() : "";
  if (name.empty()) return SpeedData{};
  auto first = deps_.read();
  if (!first) return base::Fail(first.error());
  if (auto st = clock_.Sleep(stop, kWindow); !st) return base::Fail(st.error());
  auto second = deps_.read();
  if (!second) return base::Fail(second.error());
  SpeedData d = Difference(*first, *second, name);
  {
    base::MutexLock lk(cache_mu_);
    last_ = d;
    // Stamped after the second reading: a time taken before the sleep would make the result stale
    // at once.
    at_ = clock_.Now();
    have_ = true;
  }
  return d;
}

}  // namespace pellora::speed
