// Relayed pairs: the two streams of an accepted request spliced by readiness.
#include <array>

#include "base/workers.h"
#include "p2p-vendral/relay/server.h"

namespace vendral::relay {

namespace {

constexpr size_t kSpliceBufSize = 32 * 1024;

}  // namespace

// A relayed pair, spliced by readiness: a direction reads what has arrived once its source is
// readable, writes it on (on a worker, waiting there while the destination takes no more) and
// parks again. Between bursts it holds neither a thread nor a buffer, so a relay's threads do not
// follow its tunnels. The first direction to end closes both streams.
struct Service::Splice {
  struct Direction {
    base::ConnPtr from, to;
    base::ReadReadiness* ready;  // from's; null: copied with blocking reads
    std::string name;
  };
  std::array<Direction, 2> dirs;
  std::string sourceID, targetID;
  std::shared_ptr<void> held;  // the handler's hold, released at the end
  std::atomic<int> running{2};
  std::once_flag closed;
};

void Service::relayStreams(const base::ConnPtr& source, const base::ConnPtr& target, const std::string& sourceID,
                           const std::string& targetID, std::shared_ptr<void> held) {
  auto sp = std::make_shared<Splice>();
  sp->dirs[0] = {source, target, base::AsReadReadiness(*source), "inbound"};
  sp->dirs[1] = {target, source, base::AsReadReadiness(*target), "outbound"};
  sp->sourceID = sourceID;
  sp->targetID = targetID;
  sp->held = std::move(held);
  {
    // The table owns it; a parked direction's wake-up holds it weakly, so the last reference
    // never goes on a multiplexer's reader task.
    base::MutexLock lk(splicesMu_);
    splices_.insert(sp);
  }
  for (size_t d = 0; d < sp->dirs.size(); ++d) parkSplice(sp, d);
}

void Service::parkSplice(const std::shared_ptr<Splice>& sp, size_t d) {
  Splice::Direction& dir = sp->dirs[d];
  if (dir.ready) {
    // Called on the source's reader task, which must not block: the step goes to a worker.
    std::function<void()> wake = [this, w = std::weak_ptr<Splice>(sp), d] {
      if (auto s = w.lock()) base::Workers::Shared().Run([this, s = std::move(s), d] { spliceStep(s, d); });
    };
    if (dir.ready->NotifyReadable(wake)) return;
  }
  base::Workers::Shared().Run([this, sp, d] {
    copyStream(*sp->dirs[d].from, *sp->dirs[d].to, sp->dirs[d].name, sp->sourceID, sp->targetID);
    spliceDirectionEnded(sp);
  });
}

void Service::spliceStep(const std::shared_ptr<Splice>& sp, size_t d) {
  Splice::Direction& dir = sp->dirs[d];
  bytepool::Buffer buf = bufPool_.Get(kSpliceBufSize);
  const base::Duration limit = spliceWriteLimit();
  bool ended = false;
  for (;;) {
    auto n = dir.ready->ReadReady(buf.span());
    if (n && !*n) break;  // all of it passed on
    if (!n || **n == 0 || !forward(*dir.to, {buf.data(), **n}, limit, dir.name, sp->sourceID, sp->targetID)) {
      ended = true;
      break;
    }
  }
  bufPool_.Put(std::move(buf));
  if (ended)
    spliceDirectionEnded(sp);
  else
    parkSplice(sp, d);
}

void Service::spliceDirectionEnded(const std::shared_ptr<Splice>& sp) {
  std::call_once(sp->closed, [&] {
    (void)sp->dirs[0].from->Close();
    (void)sp->dirs[1].from->Close();
  });
  if (sp->running.fetch_sub(1) != 1) return;
  if (traffic_) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
    if (auto st = traffic_->FlushPair(ctx, sp->sourceID, sp->targetID); !st)
      log_.Warnf("Failed to flush relay traffic: peers={},{} err={}", sp->sourceID, sp->targetID, st.error());
    cancel();
  }
  {
    base::MutexLock lk(splicesMu_);
    splices_.erase(sp);
  }
  sp->held.reset();
}

base::Duration Service::spliceWriteLimit() {
  base::MutexLock lk(mu_);
  return timeouts_.spliceWrite;
}

bool Service::forward(base::Conn& to, std::span<const uint8_t> bytes, base::Duration limit,
                      const std::string& direction, const std::string& sourceID, const std::string& targetID) {
  while (!bytes.empty()) {
    // Without a limit a receiver that stops reading kept this pool thread for good, and with
    // enough such tunnels, every thread of the pool the relay's other tunnels need.
    (void)to.SetWriteDeadline(base::SteadyClock::now() + limit);
    auto w = to.Write(bytes);
    if (!w || *w == 0) return false;
    if (metrics_) metrics_->AddDataTransferred(static_cast<int64_t>(*w), direction);
    if (traffic_) traffic_->RecordPairBytes(sourceID, targetID, static_cast<int64_t>(*w));
    bytes = bytes.subspan(*w);
  }
  return true;
}

void Service::copyStream(base::Conn& from, base::Conn& to, const std::string& direction, const std::string& sourceID,
                         const std::string& targetID) {
  bytepool::Buffer buf = bufPool_.Get(kSpliceBufSize);
  const base::Duration limit = spliceWriteLimit();
  for (;;) {
    auto n = from.Read(buf.span());
    if (!n || *n == 0 || !forward(to, {buf.data(), *n}, limit, direction, sourceID, targetID)) break;
  }
  bufPool_.Put(std::move(buf));
}

}  // namespace vendral::relay
