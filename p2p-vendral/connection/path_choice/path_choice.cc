#include "p2p-vendral/connection/path_choice/path_choice.h"

#include <algorithm>
#include <cmath>

namespace vendral::connection {

namespace {

// Where the machine rather than the path sets the rate: about a gigabit per second, more than a
// single tunnel flow of ours reaches on the machines it runs on.
constexpr double kRateCap = 125e6;
// kcp's share of that: it costs 1.6-2.3 times the CPU per byte of the TCP-based transports (its
// own segmenting, timers and acknowledgements in user space), and clean links measured it at
// 0.4-0.8 of their rate.
constexpr double kKCPRateCap = 0.6 * kRateCap;
// TCP's segment payload on an Ethernet path.
constexpr double kTCPSegment = 1448;
// What a clean TCP flow keeps in flight: the 4 MiB socket buffers of the tcp transport (ws's
// autotuned ones reach about as far).
constexpr double kTCPWindowBytes = 4.0 * 1024 * 1024;
// kcp's window: 1024 segments of at most the payload its datagram size leaves (1198 bytes).
constexpr double kKCPWindowBytes = 1024 * 1198.0;
// Loss below this is taken for none: a few retransmissions after a burst or a descheduled
// thread say nothing about the path.
constexpr double kLossFloor = 1e-4;
// A round trip below this counts as this much (the ping's own cost on a loaded machine).
constexpr double kMinRTTSeconds = 2e-4;

bool lossTolerant(std::string_view protocol) { return protocol == "kcp"; }

}  // namespace

bool lossShown(std::optional<double> loss) { return loss && *loss >= kLossFloor; }

bool queueStanding(const DeliveryCounters& c) {
  if (c.minRtt <= std::chrono::microseconds::zero() || c.rtt <= c.minRtt) return false;
  const auto grown = c.rtt - c.minRtt;
  // A couple of milliseconds and half the least round trip: what a busy machine's scheduling and
  // delayed acknowledgements add is less.
  return grown >= std::max<std::chrono::microseconds>(std::chrono::milliseconds(2), c.minRtt / 2) &&
         grown >= 3 * c.rttVar;
}

// Two time-outs in a row: at least three retransmission time-outs (0.6 s and more) without an
// acknowledgement, far beyond what a loss burst or a busy machine costs.
bool stalled(const DeliveryCounters& c) { return c.timeoutsInARow >= 2; }

void LossMeter::Observe(const DeliveryCounters& c, TimePoint now) {
  const DeliveryCounters& last = recent_.empty() ? settled_.c : recent_.back().c;
  if (!started_ || c.sent < last.sent || c.resent < last.resent || c.spurious < last.spurious) {
    // First reading, or counters of a new connection: start a window here.
    started_ = true;
    base_ = c;
    baseCongested_ = 0;
    since_ = now;
    settled_ = {c, now, 0};
    recent_.clear();
    return;
  }
  uint64_t congested = recent_.empty() ? settled_.congested : recent_.back().congested;
  if (queueStanding(c) || queueStanding(last)) congested += c.resent - last.resent;
  if (!recent_.empty() && now - recent_.back().at < kSettle / 8) recent_.pop_back();
  recent_.push_back({c, now, congested});
  while (now - recent_.front().at >= kSettle) {
    settled_ = recent_.front();
    recent_.pop_front();
  }
  const DeliveryCounters& end = settled_.c;
  if (end.sent < base_.sent) return;
  const uint64_t sent = end.sent - base_.sent;
  const double heard = static_cast<double>(c.spurious - base_.spurious);
  double lost = static_cast<double>(end.resent - base_.resent) - heard -
                static_cast<double>(settled_.congested - baseCongested_);
  // Reports that went missing: inferred against what this window still counts, never beyond.
  if (c.spuriousInPart && lost > 0) lost = std::max(0.0, lost - kUnheardPerHeard * heard);
  const bool quick = sent >= kQuickWindow && lost >= kMinLost;
  if ((sent < kLossWindow && !quick) || settled_.at - since_ < kMinWindowTime) return;
  const double sample = std::min(1.0, (lost > 0 && lost < kMinLost ? 0.0 : lost) / static_cast<double>(sent));
  loss_ = loss_ ? (*loss_ + sample) / 2 : sample;
  base_ = end;
  base_.spurious = c.spurious;
  baseCongested_ = settled_.congested;
  since_ = settled_.at;
}

bool LossMeter::Measuring() const {
  if (!started_ || loss_) return false;
  const DeliveryCounters& last = recent_.empty() ? settled_.c : recent_.back().c;
  return last.sent > base_.sent;
}

std::optional<double> LossMeter::Loss() const {
  if (!loss_) return std::nullopt;
  return std::max(0.0, *loss_);
}

void RateMeter::Observe(const DeliveryCounters& c, TimePoint now) {
  if (!started_ || c.delivered < last_.delivered || c.pathLimited < last_.pathLimited) {
    started_ = true;  // first reading, or counters of a new connection
    last_ = c;
    lastAt_ = now;
    bytes_ = 0;
    limited_ = {};
    return;
  }
  const auto step = now - lastAt_;
  if (step < kMinStep) return;  // read again soon after: the longer interval says more
  const auto limited = c.pathLimited - last_.pathLimited;
  const uint64_t bytes = c.delivered - last_.delivered;
  const bool standing = queueStanding(c) || queueStanding(last_);
  last_ = c;
  lastAt_ = now;
  if (c.appLimited || standing ||
      std::chrono::duration<double>(limited).count() < kLimitedShare * std::chrono::duration<double>(step).count()) {
    bytes_ = 0;
    limited_ = {};
    return;
  }
  bytes_ += bytes;
  limited_ += limited;
  if (limited_ < kWindow) return;
  rate_ = static_cast<double>(bytes_) / std::chrono::duration<double>(limited_).count();
  bytes_ = 0;
  limited_ = {};
}

double expectedRate(const PathDelivery& d) {
  if (d.stalled) return 0;
  const double rtt = std::max(kMinRTTSeconds, std::chrono::duration<double>(d.rtt).count());
  const double loss = d.loss.value_or(0);
  double rate;
  if (lossTolerant(d.protocol)) {
    rate = std::min(kKCPRateCap, kKCPWindowBytes / rtt) * std::max(0.0, 1 - 2 * loss);
  } else if (loss < kLossFloor) {
    rate = kTCPWindowBytes / rtt;
  } else {
    rate = 1.22 * kTCPSegment / (rtt * std::sqrt(loss));
  }
  rate = std::min(rate, kRateCap);
  return d.carried ? std::min(rate, *d.carried) : rate;
}

bool mayTakeThePath(const PathDelivery& primary, std::string_view protocol) {
  const PathDelivery standby{std::string(protocol), primary.rtt, primary.loss};
  return compareDelivery(primary, standby) == PathVerdict::kSwitch;
}

bool dwellAllows(const std::optional<PathSwitch>& last, uint64_t candidate, std::chrono::steady_clock::time_point now,
                 std::chrono::nanoseconds currentRTT, std::chrono::nanoseconds candidateRTT, bool currentShown) {
  if (!last) return true;
  if (!last->evidenceKnown && currentShown) return true;
  if (candidateRTT > std::chrono::nanoseconds::zero() &&
      static_cast<double>(candidateRTT.count()) <= kOtherPathShare * static_cast<double>(currentRTT.count()))
    return true;
  return now - last->at >= (candidate == last->from ? std::chrono::seconds(kReturnDwell) : std::chrono::seconds(kMinDwell));
}

bool quickerForLong(std::optional<QuickerSince>& held, uint64_t candidate, bool quicker,
                    std::chrono::steady_clock::time_point now) {
  if (!quicker) {
    if (held && held->candidate == candidate) held.reset();
    return false;
  }
  if (!held || held->candidate != candidate) {
    held = QuickerSince{candidate, now};
    return false;
  }
  return now - held->since >= kRTTHold;
}

bool quickerByEnough(std::chrono::nanoseconds current, std::chrono::nanoseconds candidate) {
  if (candidate <= std::chrono::nanoseconds::zero()) return false;
  if (current <= std::chrono::nanoseconds::zero()) return true;
  const auto share = std::chrono::nanoseconds(static_cast<int64_t>(kRTTShare * static_cast<double>(current.count())));
  return current - candidate >= std::max<std::chrono::nanoseconds>(kRTTMargin, share);
}

PathVerdict compareDelivery(const PathDelivery& current, const PathDelivery& candidate) {
  // A stuck session gives way to any that is not, before any estimate: its round trip is the
  // last one measured before it stuck, and its loss was never measured.
  if (current.stalled != candidate.stalled) return current.stalled ? PathVerdict::kSwitch : PathVerdict::kKeep;
  // Both sessions cross the same path to the same peer: what one of them lost is what the
  // other, not measured yet (it carried no traffic), would lose. Taken as lossless, an idle
  // tcp session looked far better than the kcp session that had just shown the path's loss.
  // On a clean link the estimates decide as well: there a TCP flow's window grows to its
  // buffers while kcp's stays fixed and costs more CPU per byte, so the round-trip rule, which
  // picked kcp by a fraction of a millisecond, left 35-45 % of the rate unused at 10 and 40 ms.
  PathDelivery a = current, b = candidate;
  if (!a.loss) a.loss = b.loss;
  if (!b.loss) b.loss = a.loss;
  // Between two TCP-based sessions only what each lost tells their rates apart: their round
  // trips are the round-trip rule's, which wants a difference to hold (quickerByEnough,
  // kRTTHold). Weighed in the estimates, a first ws pong of 174 ms against tcp's 92 on a 40 ms
  // link read as twice the rate and handed the path over at once, a switch that then held the
  // path for the dwell.
  // What one TCP-based flow carried over the path, another one over it would carry as well.
  if (!lossTolerant(a.protocol) && !lossTolerant(b.protocol)) {
    b.rtt = a.rtt;
    if (!a.carried) a.carried = b.carried;
    if (!b.carried) b.carried = a.carried;
  }
  const double cur = expectedRate(a), cand = expectedRate(b);
  if (cand > kDeliveryMargin * cur) return PathVerdict::kSwitch;
  if (cur > kDeliveryMargin * cand) return PathVerdict::kKeep;
  return PathVerdict::kTie;
}

}  // namespace vendral::connection
