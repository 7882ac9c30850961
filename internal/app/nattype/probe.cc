#include <memory>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "internal/app/nattype/nattype.h"

namespace pellora::nattype {
namespace {

// What the probe and its tasks share; the tasks hold it until they end, which may be after
// the probe returned.
struct Shared {
  explicit Shared(size_t n) : results(n), done(n) {}
  base::Chan<NatTestResult> results;
  base::Chan<bool> done;
  base::Context ctx;
  base::CancelFunc cancel;
};

}  // namespace

base::Result<NatTestResult> Probe(const std::vector<std::string>& servers, base::Duration timeout,
                                  const Detector& detector) {
  if (servers.empty()) return base::Fail(kAllFailed);
  auto shared = std::make_shared<Shared>(servers.size());
  std::tie(shared->ctx, shared->cancel) = base::WithCancel(base::Background());
  // Every way out stops the tasks still probing: their sockets wake and close.
  struct CancelOnReturn {
    Shared& s;
    ~CancelOnReturn() { s.cancel(); }
  } cancel_on_return{*shared};
  const auto deadline = base::SteadyClock::now() + timeout;

  for (size_t i = 0; i < servers.size(); i++) {
    std::thread([shared, detector, i, server = servers[i]] {
      auto conn = base::ListenUDP(":0");
      if (conn) {
        auto r = detector(shared->ctx, **conn, i, server);
        // The channels have room for every task, so a late result never blocks.
        if (r) shared->results.TrySend(std::move(*r));
        (void)(*conn)->Close();
      }
      shared->done.TrySend(true);
    }).detach();
  }

  for (size_t pending = servers.size(); pending > 0;) {
    std::optional<NatTestResult> r;
    if (shared->results.TryRecv(r) == base::ChanStatus::kOk) return std::move(*r);
    // A result is sent before its task's done signal, so looking at the results first after
    // each signal never misses one.
    std::optional<bool> d;
    const auto now = base::SteadyClock::now();
    if (now >= deadline) return base::Fail(kAllFailed);
    if (shared->done.RecvFor(d, deadline - now) != base::ChanStatus::kOk) {
      if (shared->results.TryRecv(r) == base::ChanStatus::kOk) return std::move(*r);
      return base::Fail(kAllFailed);
    }
    pending--;
  }
  std::optional<NatTestResult> r;
  if (shared->results.TryRecv(r) == base::ChanStatus::kOk) return std::move(*r);
  return base::Fail(kAllFailed);
}

}  // namespace pellora::nattype
