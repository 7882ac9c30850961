// The rules that weigh one direct session against another by what each actually delivers, not
// only by its round-trip time: pure functions over a few numbers, so that each rule has its own
// table of cases.
//
// Round-trip time alone picked tcp or ws over kcp by a millisecond on lossy links, where a
// single TCP flow carries a small fraction of what kcp carries: TCP reads every loss as
// congestion and halves its window, kcp repairs losses with parity and fast retransmission and
// keeps its window. So each session's share of segments sent again (its loss) is measured from
// the transport's own counters, and each session's rate is estimated from its transport's
// behaviour under that loss and its round-trip time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace vendral::connection {

// A peer keeps at most this many direct sessions after every insertion; hole punching stops
// dialling once a peer has them.
inline constexpr size_t kMaxDirectSessions = 3;

// Cumulative segment counters of one transport connection.
struct DeliveryCounters {
  uint64_t sent = 0;    // data segments sent, first sends and retransmissions together
  uint64_t resent = 0;  // of those, retransmissions
  // Retransmission time-outs in a row without anything acknowledged since (TCP); 0 where the
  // transport does not tell.
  uint32_t timeoutsInARow = 0;
  // Of the resent, those the peer had already: a late first copy, not a loss (TCP's D-SACKs,
  // kcp's acknowledgements that came sooner than a round trip after the retransmission).
  uint64_t spurious = 0;
  // The transport's own round trips of its data (TCP's): smoothed, its mean deviation, and the
  // least seen; zero where the transport does not tell.
  std::chrono::microseconds rtt{0}, rttVar{0}, minRtt{0};
  // Whether `spurious` counts only the resends whose reports reached the sender, and some do not
  // (TCP: a D-SACK rides on one acknowledgement, which reordering can make the sender discard).
  bool spuriousInPart = false;
  // Bytes the peer acknowledged, the time the flow had more to send than the path took, and
  // whether its last rate sample was held back by the sender itself (TCP's); zero where the
  // transport does not tell.
  uint64_t delivered = 0;
  std::chrono::microseconds pathLimited{0};
  bool appLimited = false;
};

// Whether the connection's data wait in a queue that stands at a bottleneck: its round trip has
// grown well past the least it has seen, and steadily (by much more than it varies; a jittery
// path's round trips also lie far above their least, but scattered). Segments lost while a queue
// stands are the flow's own excess, dropped where the queue was full: congestion, which a flow of
// any transport filling that path meets as well, not the random loss that sets a TCP flow back
// and that kcp carries through. A tcp transfer at a 100 Mbit/s bottleneck lost bursts of segments
// that read as half a percent of loss, and the path went to kcp, which carried 41-45 % as much.
bool queueStanding(const DeliveryCounters& c);

// Whether the counters say the connection is stuck: its data has timed out again and again
// and nothing got through meanwhile. Segments longer than a path takes vanish without a word
// where no router says why (a black hole); the connection then resends them in ever longer
// intervals and sends too little for its loss ever to be measured.
bool stalled(const DeliveryCounters& c);

// The share of segments a session lost, measured over windows of at least kLossWindow
// segments, or of kQuickWindow once kMinLost of them were lost: a TCP flow on a lossy link with a
// long round trip sends a few dozen segments a second, and took 20 s to fill a whole window while
// it carried the traffic at a fraction of kcp's rate. A window closes as soon as its evidence
// says what a whole one would: below kMinLost it counts as none, and at kMinLost the loss is
// known within about a factor of two, which the choice between a TCP flow and kcp does not need
// finer (at 10 ms a loss of a thousandth of a percent hands the path over already). Waiting for
// ten, a 1 % link kept a transfer's first 2 s on tcp at a twentieth of kcp's rate. Until one
// window is complete the loss is unknown. An idle session keeps its last estimate: a session that showed loss while
// it carried traffic is not taken for a clean one as soon as the traffic has moved away (which
// would make the choice swing back).
//
// Retransmissions made while a queue stood (queueStanding, at the reading before or after them)
// are congestion, not loss of the path, and do not count either.
//
// A retransmission the peer turns out to have had already (`spurious`) is reordering, not loss.
// That is known only a round trip or so after the retransmission, so a window ends at a reading
// at least kSettle old, and takes off what was reported spurious until now; a window lasts at
// least kMinWindowTime. What a window takes off for retransmissions of the next one evens out
// with it: windows are not clamped one by one, only the estimate is.
//
// Where only a part of those reports reach the sender (`spuriousInPart`, TCP), each one that
// did stands for kUnheardPerHeard more the peer had as well, taken off what the window still
// counts as lost, and never below none (those are inferred, not known, and carry into no other
// window). With a quarter of the packets held 10 ms, every resend of a TCP flow reached the peer
// twice, but the sender counted D-SACKs for 43-100 % of them in a run (82 % of 5,557 in 479
// runs): the others were sent on acknowledgements that arrived behind later ones and were
// discarded, or merged into one acknowledgement by a receiver working through its backlog. A
// loaded machine resent more (up to 77 in a run), and 5-8 unreported ones in the first window
// read as 0.8-4 % of loss. A link that loses at random resends what never arrived, which nobody
// reports: its TCP flows showed none or one D-SACK, and their first estimates came as before.
class LossMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr uint64_t kLossWindow = 1000;
  static constexpr uint64_t kQuickWindow = 200;
  static constexpr std::chrono::milliseconds kMinWindowTime{500};
  static constexpr std::chrono::milliseconds kSettle{250};
  // Fewer segments lost than this in a window count as none: one segment among a thousand reads
  // as 0.1 %, which the square-root law turns into a fifth of a clean link's rate, and a few
  // resends neither the peer nor the clock could explain (a datagram the emulator or a busy
  // machine dropped once) say nothing about the path. At 1 % a window loses ten.
  static constexpr double kMinLost = 5;
  // Resends the peer had, not reported, taken for each one reported where reports go missing.
  static constexpr double kUnheardPerHeard = 1;

  void Observe(const DeliveryCounters& c, TimePoint now);
  // The estimate, or nothing before the first full window.
  std::optional<double> Loss() const;
  // Whether the first window is under way: no estimate yet, and segments went out since it
  // started. Its end waits for a reading kSettle old, so whoever reads the counters once a
  // second reads them again sooner while this holds (the loss watch), or the first estimate
  // of a transfer comes a second late.
  bool Measuring() const;

 private:
  struct Reading {
    DeliveryCounters c;
    TimePoint at;
    uint64_t congested = 0;  // resends made while a queue stood, since the connection began
  };
  bool started_ = false;
  DeliveryCounters base_{};  // where the window started (spurious: what was taken off so far)
  uint64_t baseCongested_ = 0;
  TimePoint since_{};
  Reading settled_{};              // the last reading at least kSettle old
  std::deque<Reading> recent_;     // younger ones, a kSettle / 8 apart at least (the last always)
  std::optional<double> loss_;     // signed: a window may take off more than it lost
};

// What a session's path carried while the flow had more to send than the path took (bytes per
// second), measured over at least kWindow of such time: the estimate from loss and round trip
// says what a flow could carry, this what it did. With a quarter of the packets overtaking
// others by 10 ms, no loss showed (the resends were reported spurious), the estimate put a
// tcp flow far above kcp, and it carried 8-10 Mbit/s where kcp carried 140-150: TCP holds its
// window back on the duplicate acknowledgements reordering brings, which no loss count shows.
// Only intervals where the flow filled the path throughout count (kLimitedShare of the time
// limited by the path, the last sample not held back by the sender, no queue standing: a
// flow at a bottleneck carries what the bottleneck lets through, as any transport would); an
// interval that does not starts the window again. A session keeps its last measure once idle,
// as LossMeter keeps its estimate.
class RateMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kWindow{1500};
  static constexpr std::chrono::milliseconds kMinStep{100};
  static constexpr double kLimitedShare = 0.8;

  void Observe(const DeliveryCounters& c, TimePoint now);
  std::optional<double> Rate() const { return rate_; }

 private:
  bool started_ = false;
  DeliveryCounters last_{};
  TimePoint lastAt_{};
  uint64_t bytes_ = 0;
  std::chrono::microseconds limited_{0};
  std::optional<double> rate_;
};

// What a session has shown it delivers.
struct PathDelivery {
  std::string protocol;               // "tcp", "ws", "wss", "kcp"
  std::chrono::nanoseconds rtt{0};    // fresh mean round trip (0: unknown)
  std::optional<double> loss;         // LossMeter's estimate
  bool stalled = false;               // stalled() now: it delivers nothing, whatever its loss
  std::optional<double> carried{};    // RateMeter's measure (bytes per second)
};

// The rate (bytes per second) a single flow of the session's transport can keep up at its
// round-trip time and loss: for the TCP-based transports the square-root law of a loss-driven
// window (1.22 MSS / (RTT sqrt(loss))), on a clean link their socket buffers per round trip; for
// kcp its fixed window per round trip, less what is sent twice; a kcp session that has to send
// most segments again delivers next to nothing. Both are capped where the machine, not the
// path, sets the rate, kcp lower for its higher CPU cost; an unknown loss counts as none. What
// the flow was measured to carry, where it was, is the most it is expected to carry.
double expectedRate(const PathDelivery& d);

enum class PathVerdict {
  kKeep,    // the current session delivers clearly more
  kSwitch,  // the candidate delivers clearly more
  kTie,     // within the margin: the round-trip rule decides
};

// How much more a session must be expected to deliver before it replaces another. Estimates
// are rough and both sessions' losses are noisy; a wide margin keeps the choice from swinging.
inline constexpr double kDeliveryMargin = 1.5;

PathVerdict compareDelivery(const PathDelivery& current, const PathDelivery& candidate);

// Whether a session of `protocol` over the same path as `primary` (its round trip and loss taken
// to be the primary's) would take the path from it: then a standby of that transport is worth a
// ping, whose pong brings the comparison. Only the primary is pinged between the maintenance
// rounds (60 s), so on a clean 40 ms link a kcp primary, there first, kept the path for the whole
// of a run while a tcp standby would have carried 1.7 times as much.
bool mayTakeThePath(const PathDelivery& primary, std::string_view protocol);

// The round-trip rule that decides a tie: whether the candidate's round trip is shorter than the
// current session's by enough to hand the path over, kRTTMargin and a kRTTShare of the current
// one's at least. Sessions of alike transports over the same path differ by a fraction of a
// millisecond, which the next pongs turn either way: decided by the shorter round trip alone,
// the path hopped between tcp and ws during a run. An unknown round trip (0) of the current
// session gives way to any measured one; an unknown one of the candidate never takes the path.
inline constexpr std::chrono::nanoseconds kRTTMargin = std::chrono::milliseconds(1);
inline constexpr double kRTTShare = 0.2;
bool quickerByEnough(std::chrono::nanoseconds current, std::chrono::nanoseconds candidate);

// Hysteresis against flapping. On a jittery path (20 +- 15 ms) every estimate swings: the round
// trips of alike transports, TCP's retransmissions before its reordering window has grown, kcp's
// resends of datagrams that only came late. The path switched four times in 42 s, each switch
// costing the flow its window. So a switch made by comparison (a direct session handing the path
// to another one that is expected to carry more, or by a clearly shorter round trip) holds the
// path for kMinDwell, and the session it left gets the path back only after kReturnDwell. A
// primary that is stuck, draining or gone gives way at once: that is not a comparison.
inline constexpr std::chrono::seconds kMinDwell{15};
inline constexpr std::chrono::seconds kReturnDwell{60};

// The peer's last switch by comparison: when, the session it left, and whether any of the peer's
// sessions had a loss estimate or a measure of what it carried then.
struct PathSwitch {
  std::chrono::steady_clock::time_point at{};
  uint64_t from = 0;
  bool evidenceKnown = true;
};

// Whether a comparison may hand the path to `candidate` now, after the peer's `last` switch. A
// candidate whose round trip is at most a kOtherPathShare of the current one's crosses another
// path (a LAN address beside a public one), not the same one measured through jitter, and
// waits for no dwell. Nor does one that follows a switch made before any loss or carried rate
// was known, once the current session has shown loss or a rate of its own (`currentShown`):
// right after connecting
// the first pongs' round trips decide between tcp and ws (a first ws pong of 174 ms against
// tcp's 92 on a 40 ms link read as twice the rate), and that switch held a 1 % link's path on
// tcp for the dwell, a transfer's first 15 s at a twentieth of kcp's rate. The dwell guards
// against estimates that swing; one made on nothing measured is no estimate that swung. (Under
// reordering the switch from kcp to tcp right after connecting held the path on tcp while it
// carried a fifteenth of kcp's rate.)
inline constexpr double kOtherPathShare = 0.25;
bool dwellAllows(const std::optional<PathSwitch>& last, uint64_t candidate, std::chrono::steady_clock::time_point now,
                 std::chrono::nanoseconds currentRTT, std::chrono::nanoseconds candidateRTT, bool currentShown);

// A round trip decides between alike transports only where it held: the candidate was quicker by
// enough on every comparison for kRTTHold. With 20 +- 15 ms each way a mean of pongs moves by a
// fifth within a second and back, and tcp and ws took the path from each other on it.
inline constexpr std::chrono::seconds kRTTHold{3};
struct QuickerSince {
  uint64_t candidate = 0;
  std::chrono::steady_clock::time_point since{};
};
// Notes the comparison's outcome for `candidate` (`quicker`: quicker by enough now) in `held`,
// and says whether it has held for kRTTHold.
bool quickerForLong(std::optional<QuickerSince>& held, uint64_t candidate, bool quicker,
                    std::chrono::steady_clock::time_point now);

// Whether a loss estimate says the session lost anything worth weighing.
bool lossShown(std::optional<double> loss);

}  // namespace vendral::connection
