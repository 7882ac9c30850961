// The send path: packets routed to a peer leave as data frames on the peer's chosen data
// stream. Fallback situations are logged at most once per interval and situation; their texts
// are built only when a line is written.
#include <fmt/format.h>

#include "p2p-vendral/connection/sending/sender.h"
#include "p2p-vendral/connection/sending/summary.h"

namespace vendral::connection {

namespace {

constexpr auto kNoActiveLogInterval = std::chrono::seconds(30);
constexpr auto kFallbackLogInterval = std::chrono::seconds(5);
constexpr int kBatchSamples = 3;

// The texts one operation uses; the packet summary is built lazily by `packets`.
struct SendOp {
  const char* keyPrefix;  // "sendzerocopy:" or "sendbatch:"
  bool batch;
};

}  // namespace

Sender::Sender(PathTables& paths, StreamManagerPtr streams, base::Clock& clock, logger::Logger log)
    : paths_(paths), streamManager_(std::move(streams)), clock_(clock), log_(std::move(log)) {}

// Never waits on a link: this thread sends to every peer, so a stream that is missing is opened
// on the pool and the packets wait for it there (StreamManager::DataStreamOrOpen).
Sender::DataPick Sender::getBestOrPrimaryDataStream(const std::string& peerID) {
  if (!streamManager_) return {nullptr, "none", nullptr};
  auto primary = paths_.primarySession(peerID);
  if (primary && primary->IsActive()) {
    if (primary->Protocol() == "relay") {
      auto best = streamManager_->GetBestDataStream(peerID);
      if (best && best->IsActive() && best->GetSession().get() != primary.get())
        return {best, "best_over_relay_primary", nullptr};
      if (auto sc = streamManager_->getActiveStream(peerID, StreamKindData, primary))
        return {sc, "primary_session", nullptr};
      return {best, "best_cache", best ? nullptr : primary};
    }
    // The cached best stream, when it is an active one on the primary, is the stream the lookup
    // below would find; taking it directly spares that lookup's table copy on every packet.
    if (auto best = streamManager_->GetBestDataStream(peerID);
        best && best->IsActive() && best->GetSession().get() == primary.get())
      return {best, "primary_session", nullptr};
    if (auto sc = streamManager_->getActiveStream(peerID, StreamKindData, primary))
      return {sc, "primary_session", nullptr};
    return {nullptr, "primary_session", primary};
  }
  return {streamManager_->GetBestDataStream(peerID), "best_cache", nullptr};
}

Sender::Carrier Sender::carrierOf(const std::string& peerID) {
  DataPick pick = getBestOrPrimaryDataStream(peerID);
  SessionPtr session = pick.sc ? pick.sc->GetSession() : pick.openOn;
  return {std::move(pick.sc), std::move(session)};
}

void Sender::forgetPeer(const std::string& peerID) {
  auto table = std::atomic_load(&fallbackLogs_);
  table->forgetPeer(peerID);
}

void Sender::forgetAll() { std::atomic_store(&fallbackLogs_, std::make_shared<FallbackLogTable>()); }

bool Sender::shouldLogFallbackEvent(const std::string& key, const std::string& fingerprint, base::WallTime now,
                                    std::chrono::nanoseconds interval) {
  auto table = std::atomic_load(&fallbackLogs_);
  return table->shouldLog(key, fingerprint, now, interval);
}

namespace {

// Picks the fallback stream when none was chosen; logs as the operation's table says.
// `describe` gives the packet part of the lines ("packet={...}" or "packets=%d, samples=[...]").
// Null (and success) when the packets wait for a stream being opened.
template <class Describe>
base::Result<StreamContextPtr> fallbackStream(PathTables& paths, StreamManager& streams, logger::Logger& log,
                                              FallbackLogTable& logs, const SendOp& op, const std::string& peerID, base::WallTime now,
                                              const Describe& describe,
                                              std::span<const std::span<const uint8_t>> packets) {
  const char* name = op.batch ? "SendBatch" : "SendZeroCopy";
  auto [s, ok] = paths.getOrCreateSession(peerID);
  const std::string peerLog = logger::FormatPeerID(peerID);
  if (!ok || !s) {
    if (log.Enabled(logger::Level::Warn) &&
        logs.shouldLog(std::string(op.keyPrefix) + "no-active:" + peerID, "no_active_session", now,
                       kNoActiveLogInterval)) {
      log.Warnf("{} failed before stream selection: peer_id={}, {}, {}, error=no_active_session", name, peerLog,
                describe(), paths.describePeerSessionState(peerID));
    }
    return base::Fail(base::Errorf("no active session available for peer {}", peerID));
  }
  if (log.Enabled(logger::Level::Debug)) {
    const std::string fp = fmt::format("session_id={} protocol={}", s->ID(), s->Protocol());
    if (logs.shouldLog(std::string(op.keyPrefix) + "missing:" + peerID, fp, now, kFallbackLogInterval))
      log.Debugf("{} best stream missing: peer_id={}, {}", name, peerLog, describe());
    if (logs.shouldLog(std::string(op.keyPrefix) + "session:" + peerID, fp, now, kFallbackLogInterval))
      log.Debugf("{} using fallback session: peer_id={}, {}, {}", name, peerLog, describe(), describeSession(s.get()));
  }
  auto noted = streams.getActiveStream(peerID, StreamKindData, s);
  auto sc = streams.DataStreamOrOpen(peerID, s, packets);
  if (!sc && sc.error().Is(ErrDataQueueFull)) return sc;
  if (!sc) return base::Fail(base::Error::WithCause(
      fmt::format("failed to create data stream for peer {}: {}", peerID, sc.error().Message()), sc.error()));
  if (!*sc) return sc;  // waits for the stream being opened
  if (log.Enabled(logger::Level::Debug)) {
    const char* action = (noted && noted.get() == sc->get()) ? "reused" : "created";
    const std::string fp =
        fmt::format("session_id={} protocol={} stream_id={} action={}", s->ID(), s->Protocol(), (*sc)->StreamID(), action);
    if (logs.shouldLog(std::string(op.keyPrefix) + "stream:" + peerID, fp, now, kFallbackLogInterval))
      log.Debugf("{} {} fallback data stream: peer_id={}, selected_by=session_fallback, {}, {}", name, action, peerLog,
                 describe(), describeStreamContext(sc->get()));
  }
  return *sc;
}

}  // namespace

base::Status Sender::SendZeroCopy(const std::string& peerID, std::span<const uint8_t> buf, size_t offset,
                                   size_t length) {
  auto [sc, reason, openOn] = getBestOrPrimaryDataStream(peerID);
  const auto off = static_cast<int64_t>(offset);
  const auto len = static_cast<int64_t>(length);
  auto describe = [&] { return "packet={" + summarizePacket(buf, off, len) + "}"; };
  // The stream's own checks, and texts, for packets that wait for a stream being opened.
  if (!sc && (offset > buf.size() || length > buf.size() - offset))
    return base::Fail("failed to send data to stream: invalid buffer range");
  const std::span<const uint8_t> packet[] = {sc ? std::span<const uint8_t>{} : buf.subspan(offset, length)};
  if (!sc && openOn) {
    auto got = streamManager_->DataStreamOrOpen(peerID, openOn, packet);
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Ok();  // waits for the stream being opened
    sc = *got;
  }
  if (!sc) {
    auto table = std::atomic_load(&fallbackLogs_);
    auto fb = fallbackStream(paths_, *streamManager_, log_, *table, SendOp{"sendzerocopy:", false}, peerID,
                             clock_.WallNow(), describe, packet);
    if (!fb) return base::Fail(fb.error());
    if (!*fb) return base::Ok();
    sc = *fb;
    reason = "session_fallback";
  }
  auto st = sc->WriteDirectDataFromBuffer(buf, off, len);
  // A full queue is the peer's own back-pressure; the stream logs its drops once a second.
  if (!st && st.error().Is(ErrDataQueueFull)) return st;
  if (!st) {
    log_.Warnf("SendZeroCopy failed on selected stream: peer_id={}, selected_by={}, {}, {}, error={}",
               logger::FormatPeerID(peerID), reason, describe(), describeStreamContext(sc.get()), st.error());
    return base::Fail(base::Error::WithCause("failed to send data to stream: " + st.error().Message(), st.error()));
  }
  if (log_.Enabled(logger::Level::Debug))
    log_.Debugf("SendZeroCopy sent packet to data stream: peer_id={}, selected_by={}, {}, {}",
                logger::FormatPeerID(peerID), reason, describe(), describeStreamContext(sc.get()));
  return base::Ok();
}

base::Status Sender::SendBatch(const std::string& peerID, std::span<const std::span<const uint8_t>> bufs,
                                std::span<const size_t> offsets, std::span<const size_t> lengths) {
  auto [sc, reason, openOn] = getBestOrPrimaryDataStream(peerID);
  auto describe = [&] {
    return fmt::format("packets={}, samples=[{}]", bufs.size(), summarizePacketBatch(bufs, offsets, lengths, kBatchSamples));
  };
  std::vector<std::span<const uint8_t>> packets;  // only while no stream is there
  if (!sc) {
    if (bufs.size() != offsets.size() || bufs.size() != lengths.size())
      return base::Fail(base::Errorf("failed to send batch data to stream: invalid data batch: buffers={}, offsets={}, lengths={}",
                                     bufs.size(), offsets.size(), lengths.size()));
    for (size_t i = 0; i < bufs.size(); i++) {
      if (offsets[i] > bufs[i].size() || lengths[i] > bufs[i].size() - offsets[i])
        return base::Fail("failed to send batch data to stream: invalid buffer range");
      packets.push_back(bufs[i].subspan(offsets[i], lengths[i]));
    }
  }
  if (!sc && openOn) {
    auto got = streamManager_->DataStreamOrOpen(peerID, openOn, packets);
    if (!got) return base::Fail(got.error());
    if (!*got) return base::Ok();  // waits for the stream being opened
    sc = *got;
  }
  if (!sc) {
    auto table = std::atomic_load(&fallbackLogs_);
    auto fb = fallbackStream(paths_, *streamManager_, log_, *table, SendOp{"sendbatch:", true}, peerID,
                             clock_.WallNow(), describe, packets);
    if (!fb) return base::Fail(fb.error());
    if (!*fb) return base::Ok();
    sc = *fb;
    reason = "session_fallback";
  }
  auto st = sc->WriteDirectDataBatch(bufs, offsets, lengths);
  if (!st && st.error().Is(ErrDataQueueFull)) return st;
  if (!st) {
    log_.Warnf("SendBatch failed on selected stream: peer_id={}, selected_by={}, {}, {}, {}, error={}",
               logger::FormatPeerID(peerID), reason, describe(), describeStreamContext(sc.get()),
               paths_.describePeerSessionState(peerID), st.error());
    return base::Fail(base::Error::WithCause("failed to send batch data to stream: " + st.error().Message(), st.error()));
  }
  return base::Ok();
}

}  // namespace vendral::connection
