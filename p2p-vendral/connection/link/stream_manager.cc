/*
 * Keeps the control and data streams of each peer in tables, opens and removes them, and chooses
 * the data stream that should carry a peer's packets. A new stream goes through
 * CreateStreamContext into storeStream, which settles duplicates; StartStream then has it read,
 * and its end leads back to RemoveStream. UpdateBestDataStream repeats the choice on a copy of the
 * table when data streams come or go. mu_ guards the tables, drains and waiting packets, and is
 * released before streams are closed, events emitted or handlers called. Background opens pass
 * through gate_, which Close shuts last.
 */
#include "p2p-vendral/connection/link/stream_manager.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/event_loop.h"
#include "base/workers.h"
#include "base/text.h"
#include "base/time_text.h"
#include "p2p-vendral/pkg/eventbus/event/event.h"

namespace vendral::connection {

namespace {

// Session id 0 stands for a stream without a session. The key is computed afresh for each lookup,
// so a stream is found again only while its session id and stream id stay the same.
StreamKey KeyOf(const StreamContext& sc) {
  auto s = sc.GetSession();
  return StreamKey{s ? s->ID() : 0, sc.StreamID()};
}

std::string JoinEntries(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

// The candidates borrow raw pointers from the table, which must therefore outlive the summary
// call.
std::string Candidates(const StreamTable& table) {
  std::vector<StreamCandidate> c;
  c.reserve(table.size());
  for (const auto& [k, s] : table) c.push_back({k.streamID, s.get()});
  return summarizeStreamCandidates(c, kStreamCandidateSummaryMax);
}

std::string Dur(std::chrono::nanoseconds d) { return base::DurationText(d); }

}  // namespace

// A null session counts as not relay-carried, so the comparisons below treat a stream without a
// session like a direct one.
bool isRelayCarried(const Session* s) { return s && s->Protocol() == "relay"; }

// Null arguments get working defaults. The default handlers return false, which for a control
// message means that the buffer was not taken. bufPool and clock are held as plain pointers and
// must outlive the manager.
std::shared_ptr<StreamManager> StreamManager::NewStreamManager(const base::Context& ctx, bytepool::Pool* bufPool,
                                                               std::shared_ptr<buffer::WaitPool> packetPool,
                                                               ControlInboundHandler controlHandler,
                                                               DataInboundHandler dataHandler, base::Clock* clock) {
  std::shared_ptr<StreamManager> m(new StreamManager());
  auto [c, cancel] = base::WithCancel(ctx);
  m->ctx_ = c;
  m->cancel_ = cancel;
  m->log_ = logger::NewLogger("stream_manager");
  m->bufPool_ = bufPool ? bufPool : &bytepool::Pool::Default();
  m->packetPool_ = packetPool ? std::move(packetPool) : buffer::WaitPool::NewWaitPool(0);
  m->controlHandler_ = controlHandler ? std::move(controlHandler)
                                      : ControlInboundHandler([](const StreamContextPtr&, bytepool::Buffer&) {
                                          return false;
                                        });
  m->dataHandler_ = dataHandler ? std::move(dataHandler)
                                : DataInboundHandler([](const std::string&, types::PacketBuffer) { return false; });
  m->clock_ = clock ? clock : &base::Clock::Real();
  return m;
}

StreamManager::~StreamManager() { Close(); }

// Cancels the shared context first, then removes the streams peer by peer, ends the drains and
// waits for what is still running. A second call, such as the one from the destructor, finds the
// tables already emptied.
void StreamManager::Close() {
  if (cancel_) cancel_();
  std::vector<std::string> peers;
  {
    base::MutexLock lk(mu_);
    for (const auto& [p, t] : controlStreams_) peers.push_back(p);
    for (const auto& [p, t] : dataStreams_) peers.push_back(p);
  }
  // A peer with both control and data streams was collected twice; sorting brings the two together
  // so that unique drops one.
  std::sort(peers.begin(), peers.end());
  peers.erase(std::unique(peers.begin(), peers.end()), peers.end());
  for (const auto& p : peers) RemoveAllStreams(p);
  std::vector<const StreamContext*> drains;
  {
    base::MutexLock lk(mu_);
    // Set under the same lock that lists the drains. DrainDuplicate either registered its entry
    // before this and is listed here, or sees closed_ and closes its stream itself.
    closed_ = true;
    for (const auto& [k, d] : draining_) drains.push_back(k);
  }
  for (const auto* k : drains) endDrain(k, false);
  tasks_.Wait();
  gate_->Close();
}

void StreamManager::SetEventBus(std::shared_ptr<types::EventBus> bus) {
  base::MutexLock lk(mu_);
  eventBus_ = bus;
  if (!bus) return;
  if (auto em = bus->Emitter(types::EventTypeOf<event::EvtStreamDisconnected>())) emitStreamDisconnect_ = *em;
}

void StreamManager::SetRelayHomedDirectCheck(std::function<bool(const SessionPtr&)> check) {
  base::MutexLock lk(mu_);
  relayHomedDirectCheck_ = std::move(check);
}

void StreamManager::emitStreamDisconnected(const std::string& peerID, uint32_t streamID, StreamKind kind) {
  std::shared_ptr<types::Emitter> em;
  {
    base::MutexLock lk(mu_);
    // Copied under the lock and used outside it, so that a slow Emit does not hold up the manager
    // and a subscriber may call back into it.
    em = emitStreamDisconnect_;
  }
  if (em) (void)em->Emit(event::EvtStreamDisconnected{peerID, streamID, kind, clock_->WallNow()});
}

// ---- registration ----

namespace {
// Multiplexer stream ids are odd for streams the dialling side opened.
bool OpenedByDialler(const StreamContext& sc) { return sc.StreamID() % 2 == 1; }
// Whether `a` is kept over `b` when both are data streams of one session. Both ends must come
// to the same choice whatever order the streams reached them in: the dialling side's streams
// first, then the lower id.
bool PreferredDataStream(const StreamContext& a, const StreamContext& b) {
  // Of the ids 2 and 5 the odd 5 wins; of 3 and 5 the lower 3 wins. Neither arrival time nor table
  // order enters into it.
  if (OpenedByDialler(a) != OpenedByDialler(b)) return OpenedByDialler(a);
  return a.StreamID() < b.StreamID();
}
}  // namespace

// Wraps an opened connection and registers it, without starting to read it. The result is the new
// stream and true, or the already registered stream that was preferred and false. Only data
// streams are given the data handler here; control messages get theirs in StartStream.
std::pair<StreamContextPtr, bool> StreamManager::CreateStreamContext(const std::string& peerID,
                                                                     const SessionPtr& session, base::ConnPtr stream,
                                                                     StreamKind kind,
                                                                     StreamContextPtr* rejected) {
  StreamDeps deps{bufPool_, packetPool_, clock_};
  DataInboundHandler dh;
  if (kind == StreamKindData) dh = dataHandler_;
  auto sc = StreamContext::New(ctx_, std::move(stream), session, peerID, kind, std::move(dh), deps);
  return storeStream(peerID, sc, rejected);
}

// Registers sc and settles duplicates among the data streams of one session. Winners and losers
// are picked under mu_, while closing, draining and events wait until it is released, since those
// calls take mu_ themselves.
std::pair<StreamContextPtr, bool> StreamManager::storeStream(const std::string& peerID, const StreamContextPtr& sc,
                                                             StreamContextPtr* rejected) {
  const StreamKey key = KeyOf(*sc);
  StreamContextPtr kept;
  std::vector<StreamContextPtr> replaced;
  {
    base::MutexLock lk(mu_);
    if (sc->Kind() == StreamKindControl) {
      // Control streams skip the duplicate check, so one session may have several at once.
      controlStreams_[peerID][key] = sc;
    } else {
      auto& table = dataStreams_[peerID];
      const SessionPtr session = sc->GetSession();
      for (auto it = table.begin(); it != table.end();) {
        auto [active, s] = it->second->Snapshot();
        if (it->second == sc || s != session) {
          ++it;
          continue;
        }
        // Both ends may open a data stream at once. If each kept its own and closed the other's,
        // neither end's stream would be alive at the far end and the first packets would be lost.
        // Both ends therefore keep the same one, chosen by stream id alone.
        if (active && PreferredDataStream(*it->second, *sc)) {
          kept = it->second;
          break;
        }
        // Reached when the registered stream is inactive or loses by id to the new one. It leaves
        // the table now and is dealt with after the lock.
        replaced.push_back(it->second);
        it = table.erase(it);
      }
      if (!kept) table[key] = sc;
      if (table.empty()) dataStreams_.erase(peerID);
    }
  }
  for (const auto& old : replaced) {
    log_.Infof("Replacing inactive duplicate data stream: peer={}, old={{{}}}, new={{{}}}", logger::FormatPeerID(peerID),
               describeStreamContext(old.get()), describeStreamContext(sc.get()));
    // The far end may still have packets under way on an active stream, so that one is read for a
    // while longer. An inactive one has nothing left to read and is closed at once.
    if (old->IsActive()) {
      DrainDuplicate(old);
    } else {
      (void)old->Close();
    }
    emitStreamDisconnected(peerID, old->StreamID(), old->Kind());
  }
  if (kept) {
    log_.Infof("Rejecting duplicate data stream: peer={}, keep={{{}}}, close_new={{{}}}", logger::FormatPeerID(peerID),
               describeStreamContext(kept.get()), describeStreamContext(sc.get()));
    // A caller that passes `rejected` gets the losing stream still open and takes over ending it;
    // otherwise it is drained here.
    if (rejected) {
      *rejected = sc;
    } else {
      DrainDuplicate(sc);
    }
    emitStreamDisconnected(peerID, sc->StreamID(), sc->Kind());
    return {kept, false};
  }
  // Control streams take no part in the choice of the best data stream, so only a data stream
  // triggers it.
  if (sc->Kind() == StreamKindData) UpdateBestDataStream(peerID);
  return {sc, true};
}

// Keeps reading a duplicate that lost until kDuplicateDrain has passed or the stream ends, then
// closes it. Without a free slot or a timer it is closed immediately. The stream is already out of
// the tables at this point, so draining_ is what holds it.
void StreamManager::DrainDuplicate(const StreamContextPtr& sc, SerialTaskPtr serial) {
  const SessionPtr session = sc->GetSession();
  // Slots are counted per session, by its address. The slot moves into the Drain entry and is
  // given back when that entry is destroyed, which bounds how many duplicates one session can keep
  // open.
  std::shared_ptr<void> slot = drainSlots_.Take(fmt::format("{}", static_cast<const void*>(session.get())));
  if (!slot) {
    log_.Debugf("Duplicate data stream closed without draining: peer={}, stream={{{}}}, draining={}",
                logger::FormatPeerID(sc->PeerID()), describeStreamContext(sc.get()), drainSlots_.InUse());
    if (serial) serial->SetRun(nullptr);
    (void)sc->Close();
    return;
  }
  // Picks the event loop by session. The number is stored in the entry because endDrain must
  // cancel the timer on the same loop that set it.
  const size_t loop = std::hash<const void*>{}(session.get());
  bool timed = false;
  {
    base::MutexLock lk(mu_);
    if (!closed_) {
      Drain& d = draining_[sc.get()];
      d.sc = sc;
      d.loop = loop;
      d.slot = std::move(slot);
      // Set under mu_, so that endDrain from Close finds the timer to cancel; a timer that fires
      // first waits for mu_ and finds the entry.
      d.timer = base::EventLoop::Shared(loop).At(base::SteadyClock::now() + kDuplicateDrain,
                                                 [w = weak_from_this(), key = sc.get()] {
                                                   if (auto m = w.lock()) m->endDrain(key, true);
                                                 });
      // A timer id of 0 means that none was set. The entry is erased again, as nothing would end
      // it on time.
      timed = d.timer != 0;
      if (!timed) draining_.erase(sc.get());
    }
  }
  if (!timed) {
    if (serial) serial->SetRun(nullptr);
    (void)sc->Close();  // no loop to time the drain, or the manager has closed
    return;
  }
  // Read like any stream: what arrives goes to the data handler, and no thread waits for it. A
  // duplicate that ends before its time is up (the far end closed it) ends its drain.
  sc->Start(nullptr,
            [w = weak_from_this()](const StreamContextPtr& s) {
              if (auto m = w.lock()) m->endDrain(s.get(), false);
            },
            std::move(serial), gate_);
}

// Can be called by the timer, by the end of the stream and by Close, in any order. Whoever takes
// the entry out of draining_ closes the stream; the others find nothing and return.
void StreamManager::endDrain(const StreamContext* key, bool fromTimer) {
  Drain d;
  {
    base::MutexLock lk(mu_);
    auto it = draining_.find(key);
    if (it == draining_.end()) return;
    // Moved out so that the stream and its slot stay alive after the lock is released, until the
    // close is done.
    d = std::move(it->second);
    draining_.erase(it);
  }
  // Done without mu_, because the timer's callback comes back into this method and takes mu_.
  if (!fromTimer) (void)base::EventLoop::Shared(d.loop).Cancel(d.timer);
  if (fromTimer) {
    // The loop's handlers must not wait, and a close may wait for a delivery in progress.
    SerialPool::Shared().Post([d = std::move(d)] { (void)d.sc->Close(); });
    return;
  }
  (void)d.sc->Close();
}

size_t StreamManager::Draining() const {
  base::MutexLock lk(mu_);
  return draining_.size();
}

// Begins reading a registered stream. Its end removes it from the peer's table, which also
// announces the disconnect; peerID is captured by value because the callback runs long after this
// call.
void StreamManager::StartStream(const std::string& peerID, const StreamContextPtr& sc, SerialTaskPtr serial) {
  // Weak: the streams may outlive this manager by a moment, and then nobody takes their
  // messages.
  auto onControl = [w = weak_from_this()](const StreamContextPtr& s, bytepool::Buffer& msg) {
    auto m = w.lock();
    return m && m->controlHandler_(s, msg);
  };
  auto onEnd = [w = weak_from_this(), peerID](const StreamContextPtr& s) {
    if (auto m = w.lock()) m->RemoveStream(peerID, s);
  };
  sc->Start(std::move(onControl), std::move(onEnd), std::move(serial), gate_);
}

// Returns an active stream or opens one, blocking meanwhile. With a null session, a stream on
// whichever session will do, but none can be opened, so the call then fails with ErrSessionClosed.
base::Result<StreamContextPtr> StreamManager::GetOrCreateStream(const std::string& peerID, const SessionPtr& session,
                                                                StreamKind kind) {
  if (auto sc = getActiveStream(peerID, kind, session)) return sc;
  if (kind != StreamKindControl && kind != StreamKindData) return base::Fail(base::Errorf("invalid stream kind: {}", kind));
  if (!session) return base::Fail(base::Wrap(ErrSessionClosed, "failed to open stream"));
  // One open per session and kind at a time. Two callers that both found none (a pong and an
  // activation, say) would otherwise open two streams, and a second stream from the same end
  // can reach the far end in another order than it is registered here.
  return openGroup_.Do(openKey(peerID, session, kind), [&]() -> base::Result<StreamContextPtr> {
    // Looks again, because another caller may have opened and registered the stream between the
    // first look and this turn in the group.
    if (auto sc = getActiveStream(peerID, kind, session)) return sc;
    return openStream(peerID, session, kind);
  });
}

// The session's address keeps two sessions of one peer apart, even if their ids were equal. The
// callers hold the session while the key is in use, so the address cannot be reused by another.
std::string StreamManager::openKey(const std::string& peerID, const SessionPtr& session, StreamKind kind) {
  return fmt::format("{}/{}/{}", peerID, static_cast<const void*>(session.get()), kind);
}

// Lets a sender go on without waiting for an open. An active stream is returned for the caller to
// write to, with the packets untouched; an empty pointer means that the packets were copied and
// wait for the stream; an error means that they were not taken.
base::Result<StreamContextPtr> StreamManager::DataStreamOrOpen(const std::string& peerID,
                                                               const SessionPtr& session,
                                                               std::span<const std::span<const uint8_t>> packets) {
  if (auto sc = getActiveStream(peerID, StreamKindData, session)) return sc;
  if (!session) return base::Fail(base::Wrap(ErrSessionClosed, "failed to open stream"));
  size_t bytes = 0;
  for (const auto& p : packets) bytes += p.size();
  std::string key = openKey(peerID, session, StreamKindData);
  bool fresh = false;
  {
    base::MutexLock lk(mu_);
    if (closed_) return base::Fail(ErrStreamContextClosed);
    auto [it, added] = opening_.try_emplace(key);
    fresh = added;
    Opening& o = it->second;
    if (o.bytes + bytes > kDataQueueBytes) return base::Fail(ErrDataQueueFull);
    // The spans belong to the caller and may be gone when the stream opens on another thread, so
    // the bytes are copied into pool buffers. Empty packets are skipped.
    for (const auto& p : packets) {
      if (p.empty()) continue;
      auto b = bufPool_->Get(p.size());
      std::memcpy(b.data(), p.data(), p.size());
      o.packets.push_back(std::move(b));
    }
    o.bytes += bytes;
  }
  if (fresh) {
    // Holds the manager strongly, unlike the stream callbacks, so that it exists for the whole
    // open. The open itself may block, which is why it runs on a worker.
    base::Workers::Shared().Run([self = shared_from_this(), peerID, session, key = std::move(key)] {
      self->openAndSend(peerID, session, key);
    });
  }
  return StreamContextPtr{};
}

// Opens the data stream for the packets collected under `key` and writes them in the order they
// were queued. If the open fails, they are dropped with a debug line.
void StreamManager::openAndSend(const std::string& peerID, const SessionPtr& session, const std::string& key) {
  // Through the gate: Close waits for an open in progress (the sessions end first, which ends a
  // wait on their links) and lets none start after it.
  const bool in = gate_->Enter();
  base::Result<StreamContextPtr> sc = base::Fail(ErrStreamContextClosed);
  if (in && !ctx_.Done()) sc = GetOrCreateStream(peerID, session, StreamKindData);
  Opening waiting;
  {
    base::MutexLock lk(mu_);
    if (auto it = opening_.find(key); it != opening_.end()) {
      // Taken only after the open has finished, so packets that came in meanwhile are included.
      // Erasing in the same locked step means that a later call makes a new entry instead of
      // adding to one nobody will read.
      waiting = std::move(it->second);
      opening_.erase(it);
    }
  }
  if (!sc && !waiting.packets.empty())
    log_.Debugf("Packets waiting for a data stream dropped: peer={}, packets={}, error={}",
                logger::FormatPeerID(peerID), waiting.packets.size(), sc.error());
  for (auto& b : waiting.packets) {
    if (sc) (void)(*sc)->WriteDirectData(b.span());  // queued on the stream when the link is busy
    // Buffers go back only while inside the gate. Outside it Close no longer waits for this task,
    // and bufPool_ is a plain pointer the manager does not own.
    if (in) bufPool_->Put(std::move(b));
  }
  if (sc) UpdateBestDataStream(peerID);
  if (in) gate_->Leave();
}

base::Result<StreamContextPtr> StreamManager::openStream(const std::string& peerID, const SessionPtr& session,
                                                         StreamKind kind) {
  auto opened = session->OpenStreamContext(session->Context());
  if (!opened) return base::Fail(base::Wrap(opened.error(), "failed to open stream"));
  base::ConnPtr stream = *opened;
  // The kind byte is written before the stream is registered. Once it is in the tables another
  // thread may send on it, and those bytes must not come ahead of the kind.
  const uint8_t kindByte = kind;
  if (auto w = stream->Write({&kindByte, 1}); !w) {
    (void)stream->Close();
    return base::Fail(base::Wrap(w.error(), kind == StreamKindControl ? "failed to write control stream kind"
                                                                       : "failed to write data stream kind"));
  }
  auto [sc, stored] = CreateStreamContext(peerID, session, stream, kind);
  // If the stream lost to a registered one, sc is that other stream and must not be started a
  // second time; storeStream has already put the new one into its drain.
  if (stored) StartStream(peerID, sc);
  return sc;
}

// Copies under the lock so that callers can walk the streams without holding mu_ and run callbacks
// that remove some. The shared pointers keep the copied streams alive, though they may have left
// the table meanwhile.
StreamTable StreamManager::copyTable(const std::string& peerID, StreamKind kind) {
  base::MutexLock lk(mu_);
  auto& tables = kind == StreamKindControl ? controlStreams_ : dataStreams_;
  auto it = tables.find(peerID);
  return it == tables.end() ? StreamTable{} : it->second;
}

// Returns the first active stream in table order. A null session matches streams of all sessions,
// so callers that mean one session must rule out null first.
StreamContextPtr StreamManager::getActiveStream(const std::string& peerID, StreamKind kind, const SessionPtr& session) {
  if (kind != StreamKindControl && kind != StreamKindData) return nullptr;
  for (const auto& [k, sc] : copyTable(peerID, kind)) {
    auto [active, s] = sc->Snapshot();
    if (active && (!session || s == session)) return sc;
  }
  return nullptr;
}

// ---- removal ----

void StreamManager::RemoveStream(const std::string& peerID, const StreamContextPtr& sc) {
  if (!sc) return;
  const StreamKey key = KeyOf(*sc);
  bool deleted = false, remaining = false;
  {
    base::MutexLock lk(mu_);
    auto& tables = sc->Kind() == StreamKindControl ? controlStreams_ : dataStreams_;
    auto t = tables.find(peerID);
    if (t != tables.end()) {
      auto e = t->second.find(key);
      // The entry must be this very stream, not just one with the same key, or a late end callback
      // could remove its successor. A repeated call finds nothing and emits no second event.
      if (e != t->second.end() && e->second == sc) {
        t->second.erase(e);
        deleted = true;
      }
      remaining = !t->second.empty();
      if (!remaining) {
        tables.erase(t);
        // The cached choice goes in the same locked step as the peer's last data stream. While
        // others remain, the choice is made anew below, after mu_ is released.
        if (sc->Kind() == StreamKindData) bestDataStreams_.Delete(peerID);
      }
    }
  }
  if (deleted && sc->Kind() == StreamKindData && remaining) UpdateBestDataStream(peerID);
  if (deleted) emitStreamDisconnected(peerID, sc->StreamID(), sc->Kind());
}

// Takes the streams of one session out of both tables and leaves those of the peer's other
// sessions. An event follows for each stream removed.
void StreamManager::RemoveStreamsForSession(const std::string& peerID, const SessionPtr& session) {
  if (!session) return;
  std::vector<StreamContextPtr> taken;
  bool dataRemain = false;
  {
    base::MutexLock lk(mu_);
    for (auto* tables : {&controlStreams_, &dataStreams_}) {
      auto t = tables->find(peerID);
      if (t == tables->end()) continue;
      for (auto it = t->second.begin(); it != t->second.end();) {
        if (it->second->GetSession() == session) {
          taken.push_back(it->second);
          it = t->second.erase(it);
        } else {
          ++it;
        }
      }
      if (t->second.empty()) {
        tables->erase(t);
        if (tables == &dataStreams_) bestDataStreams_.Delete(peerID);
      } else if (tables == &dataStreams_) {
        dataRemain = true;
      }
    }
  }
  // Runs before the closes, so a replacement is chosen without waiting for them. The taken streams
  // have left the table and cannot be picked.
  if (dataRemain) UpdateBestDataStream(peerID);
  for (const auto& sc : taken) {
    (void)sc->Close();
    emitStreamDisconnected(peerID, sc->StreamID(), sc->Kind());
  }
}

// Moves both tables out under the lock, then closes the streams without it. The end callbacks set
// off by the closes find no entry in RemoveStream, so each stream is announced once.
void StreamManager::RemoveAllStreams(const std::string& peerID) {
  StreamTable control, data;
  {
    base::MutexLock lk(mu_);
    if (auto t = controlStreams_.find(peerID); t != controlStreams_.end()) {
      control = std::move(t->second);
      controlStreams_.erase(t);
    }
    if (auto t = dataStreams_.find(peerID); t != dataStreams_.end()) {
      data = std::move(t->second);
      dataStreams_.erase(t);
    }
    bestDataStreams_.Delete(peerID);
  }
  for (auto* table : {&control, &data}) {
    for (const auto& [k, sc] : *table) {
      (void)sc->Close();
      emitStreamDisconnected(peerID, sc->StreamID(), sc->Kind());
    }
  }
}

// Serves a stream on the calling thread and returns when it has ended. For a control stream it
// hands over messages one by one; a data stream delivers through its own handler, so here it is
// only waited for.
void StreamManager::ProcessReadCh(const std::string& peerID, const StreamContextPtr& sc) {
  if (sc->Kind() == StreamKindControl && sc->ReadCh()) {
    auto ch = *sc->ReadCh();
    for (;;) {
      std::optional<bytepool::Buffer> msg;
      if (ch.RecvCtx(sc->Context(), msg) != base::ChanStatus::kOk) break;
      // True means that the handler took over the buffer; on false it is returned to the pool
      // here.
      if (!controlHandler_(sc, *msg)) bufPool_->Put(std::move(*msg));
    }
  } else {
    sc->Context().Wait();
  }
  RemoveStream(peerID, sc);
}

// Runs fn on a copy, without mu_, until it returns false. A stream may have been removed or closed
// since the copy, so fn must cope with that.
void StreamManager::IterateControlStreams(const std::string& peerID,
                                          const std::function<bool(const StreamContextPtr&)>& fn) {
  for (const auto& [k, sc] : copyTable(peerID, StreamKindControl))
    if (!fn(sc)) return;
}

void StreamManager::IterateDataStreams(const std::string& peerID,
                                       const std::function<bool(const StreamContextPtr&)>& fn) {
  for (const auto& [k, sc] : copyTable(peerID, StreamKindData))
    if (!fn(sc)) return;
}

bool StreamManager::HasRecentDataReceive(const std::string& peerID, const SessionPtr& session) {
  // A null session would match whichever active stream the peer has, and so give an answer about
  // the wrong session.
  if (!session) return false;
  const auto now = clock_->WallNow();
  if (auto d = getActiveStream(peerID, StreamKindData, session); d && d->hasRecentDataReceive(now, kRecentDataWindow))
    return true;
  // Receiving also counts when it is recorded on an active control stream of the session.
  // HasRecentDataSend looks at the data stream alone.
  for (const auto& [k, sc] : copyTable(peerID, StreamKindControl)) {
    auto [active, s] = sc->Snapshot();
    if (active && s == session && sc->hasRecentDataReceive(now, kRecentDataWindow)) return true;
  }
  return false;
}

bool StreamManager::HasRecentDataSend(const std::string& peerID, const SessionPtr& session) {
  if (!session) return false;
  auto d = getActiveStream(peerID, StreamKindData, session);
  return d && d->hasRecentDataSend(clock_->WallNow(), kRecentDataWindow);
}

// Returns the best data stream, possibly null, and the remote addresses of the active data
// streams. Two streams to the same address give one entry, at the place of the first.
std::pair<StreamContextPtr, std::vector<std::string>> StreamManager::GetPeerConnectionInfo(const std::string& peerID) {
  auto best = GetBestDataStream(peerID);
  std::vector<std::string> addrs;
  std::set<std::string> seen;
  for (const auto& [k, sc] : copyTable(peerID, StreamKindData)) {
    auto [active, s] = sc->Snapshot();
    if (!active || !s) continue;
    std::string a = s->RemoteAddr();
    if (!a.empty() && seen.insert(a).second) addrs.push_back(std::move(a));
  }
  return {best, addrs};
}

// ---- best data stream ----

StreamEvidence StreamManager::collectStreamEvidence(const StreamContext* sc, base::WallTime now) const {
  StreamEvidence ev;
  if (!sc) return ev;
  auto s = sc->GetSession();
  if (!s) return ev;
  // The round-trip time belongs to the session and is shared by its streams, while the last
  // receive time belongs to this stream alone. Either one within kStreamEvidenceMaxAge is enough
  // to make a stream eligible.
  auto [rtt, ok] = s->getRecentRTT(now, kStreamEvidenceMaxAge);
  ev.hasRTT = ok;
  ev.rtt = rtt;
  const auto last = sc->getLastRecvAt();
  // A default time means that nothing was received yet.
  if (last != base::WallTime{} && now - last <= kStreamEvidenceMaxAge) {
    ev.hasRecv = true;
    ev.lastRecv = last;
  }
  return ev;
}

std::string StreamManager::describeStreamEvidence(const StreamEvidence& ev) {
  std::string out;
  if (ev.hasRTT) out = "rtt=" + Dur(ev.rtt);
  if (ev.hasRecv) {
    if (!out.empty()) out += ",";
    out += "last_recv=" + base::RFC3339Nano(ev.lastRecv);
  }
  return out.empty() ? "no_recent_rtt,no_recent_recv" : out;
}

// Compares by stream id, protocol and session id, not by address, so two objects with equal ids
// count as the same. Two null pointers are equal too.
bool StreamManager::sameStreamContext(const StreamContext* a, const StreamContext* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->StreamID() != b->StreamID()) return false;
  auto sa = a->GetSession();
  auto sb = b->GetSession();
  if (!sa && !sb) return true;
  if (!sa || !sb) return false;
  return sa->Protocol() == sb->Protocol() && sa->ID() == sb->ID();
}

// An empty result means that a direct stream may be chosen. The relay test comes before the
// activity test, so "not_direct" says nothing about whether a relay stream is still active; the
// caller checks that itself.
std::string StreamManager::directCandidateSkipReason(const StreamContext* s, const StreamEvidence& ev) const {
  if (!s) return "stream_nil";
  auto [active, session] = s->Snapshot();
  if (!session) return "session_nil";
  if (isRelayCarried(session.get())) return "not_direct";
  if (!active) return "inactive_stream";
  if (session->IsDraining()) return "draining";
  // Recent evidence is enough even if the session does not report itself active; the session's
  // state only decides which reason is given.
  if (ev.any()) return "";
  if (session->IsActive()) return "no_recent_rtt,no_recent_recv";
  return "session_unavailable";
}

// Explains a decision already made, for the debug line. The first test returns when the candidate
// lacks an RTT the best has, so the second may compare both values.
std::string StreamManager::directCandidateNotSelectedReason(const StreamContext* best, const StreamEvidence& bestEv,
                                                            const StreamContext* cand, const StreamEvidence& candEv,
                                                            bool bias) const {
  if (bestEv.hasRTT && !candEv.hasRTT)
    return fmt::format("no_recent_rtt(best={},candidate={})", describeStreamContext(best), describeStreamContext(cand));
  if (bestEv.hasRTT && candEv.rtt >= bestEv.rtt)
    return fmt::format("rtt_not_better(candidate={},best={})", Dur(candEv.rtt), Dur(bestEv.rtt));
  if (bestEv.hasRecv && !candEv.hasRTT) return "best_has_recent_recv_candidate_no_rtt";
  // Covers a candidate that was better, but not by enough: against a direct best at 100 ms, one at
  // 95 ms is passed over for this reason.
  if (bias) return "current_best_bias";
  return "tie_not_better";
}

// Decides whether a candidate displaces the stream in use. That stream is favoured: equal
// evidence, or a more recent receive alone, changes nothing, and a relay stream does not displace
// a direct one.
StreamManager::Decision StreamManager::shouldReplaceCurrentBest(const StreamContext* best, const StreamEvidence& bestEv,
                                                                const StreamContext* cand,
                                                                const StreamEvidence& candEv) {
  const bool bestRelay = isRelayCarried(best->GetSession().get());
  const bool candRelay = isRelayCarried(cand->GetSession().get());
  if (!bestRelay && candRelay) return {};
  if (bestEv.hasRTT) {
    // With the best at 100 ms, a relay best yields to a direct candidate at 99 ms. A direct best
    // stays against 92 ms and yields to 85 ms.
    if (!candEv.hasRTT || candEv.rtt >= bestEv.rtt) return {};
    // A direct best gives way only to an RTT at least 10 % lower, so that two similar paths do
    // not take turns.
    if (!bestRelay && static_cast<double>(candEv.rtt.count()) > 0.9 * static_cast<double>(bestEv.rtt.count()))
      return {};
    return {true, fmt::format("prefer_lower_recent_rtt({}<{})", Dur(candEv.rtt), Dur(bestEv.rtt))};
  }
  if (candEv.hasRTT) return {true, fmt::format("prefer_recent_rtt_over_recent_recv(new_rtt={})", Dur(candEv.rtt))};
  return {};
}

// Compares two candidates when neither is in use, so no margin applies. The tests run from
// strongest to weakest: having an RTT, the lower RTT, the later receive, direct over relay, the
// lower stream id.
StreamManager::Decision StreamManager::shouldReplaceWithoutCurrentBias(const StreamContext* best,
                                                                       const StreamEvidence& bestEv,
                                                                       const StreamContext* cand,
                                                                       const StreamEvidence& candEv) {
  const bool bestRelay = isRelayCarried(best->GetSession().get());
  const bool candRelay = isRelayCarried(cand->GetSession().get());
  if (!bestRelay && candRelay) return {};
  if (bestEv.hasRTT != candEv.hasRTT) {
    if (candEv.hasRTT) return {true, "prefer_recent_rtt_over_recent_recv"};
    return {};
  }
  // Equal RTTs fall through to the next tests. With 20 ms on both and a receive time on only one,
  // a direct candidate beats a relay best; if both are direct, stream 3 beats stream 7.
  if (bestEv.hasRTT && candEv.hasRTT) {
    if (candEv.rtt < bestEv.rtt)
      return {true, fmt::format("prefer_lower_recent_rtt({}<{})", Dur(candEv.rtt), Dur(bestEv.rtt))};
    if (candEv.rtt > bestEv.rtt) return {};
  }
  if (bestEv.hasRecv && candEv.hasRecv) {
    if (candEv.lastRecv > bestEv.lastRecv)
      return {true, fmt::format("prefer_more_recent_recv({}>{})", base::RFC3339Nano(candEv.lastRecv),
                                base::RFC3339Nano(bestEv.lastRecv))};
    if (candEv.lastRecv < bestEv.lastRecv) return {};
  }
  if (bestRelay && !candRelay) return {true, "prefer_direct_over_relay"};
  if (cand->StreamID() < best->StreamID())
    return {true, fmt::format("prefer_lower_stream_id({}<{})", cand->StreamID(), best->StreamID())};
  return {};
}

// Returns the cached choice while it is active and has recent evidence, without looking for a
// better one. Evidence expires with time alone, so it is checked on each call and a stale choice
// is made anew. Null means that no stream qualifies.
StreamContextPtr StreamManager::GetBestDataStream(const std::string& peerID) {
  auto cur = bestDataStreams_.Load(peerID);
  if (!cur || !*cur) {
    UpdateBestDataStream(peerID);
    cur = bestDataStreams_.Load(peerID);
    if (!cur || !*cur) return nullptr;
  }
  const StreamContextPtr& sc = *cur;
  if (sc->IsActive() && collectStreamEvidence(sc.get(), clock_->WallNow()).any()) return sc;
  UpdateBestDataStream(peerID);
  auto again = bestDataStreams_.Load(peerID);
  return again ? *again : nullptr;
}

// Chooses again among the peer's data streams and stores the result. The previous best, if still
// fit, starts as the one to beat; otherwise the first stream with evidence does. Each other stream
// is then compared with the current best, and rejected direct streams are noted for the debug
// line.
void StreamManager::UpdateBestDataStream(const std::string& peerID) {
  bool hasTable = false;
  StreamTable table;
  std::function<bool(const SessionPtr&)> relayHomed;
  {
    // Table and check are copied so that evidence, the check and logging run without mu_.
    base::MutexLock lk(mu_);
    if (auto t = dataStreams_.find(peerID); t != dataStreams_.end()) {
      hasTable = true;
      table = t->second;
    }
    relayHomed = relayHomedDirectCheck_;
  }
  StreamContextPtr prev;
  if (auto p = bestDataStreams_.Load(peerID)) prev = *p;

  if (!hasTable) {
    bestDataStreams_.Delete(peerID);
    relayPathSince_.Delete(peerID);
    if (prev)
      log_.Infof("Best data stream cleared: peer={}, reason=no_streams, prev={{{}}}", logger::FormatPeerID(peerID),
                 describeStreamContext(prev.get()));
    return;
  }

  const base::WallTime now = clock_->WallNow();
  const std::string candidates = Candidates(table);

  StreamContextPtr best;
  StreamEvidence bestEv;
  std::string reason;
  bool bias = false;
  if (prev) {
    auto it = table.find(KeyOf(*prev));
    auto [active, session] = prev->Snapshot();
    StreamEvidence ev = collectStreamEvidence(prev.get(), now);
    // The previous best keeps its advantage only if this same object is still registered, active,
    // not draining and recently heard from. If not, it gets no head start.
    if (it != table.end() && it->second == prev && active && (!session || !session->IsDraining()) && ev.any()) {
      best = prev;
      bestEv = ev;
      reason = "retain_previous_evidenced_best";
      bias = true;
    }
  }

  std::vector<std::string> notSelected;
  for (const auto& [key, s] : table) {
    const StreamEvidence ev = collectStreamEvidence(s.get(), now);
    const std::string skip = directCandidateSkipReason(s.get(), ev);
    // "not_direct" is no refusal here: it marks a relay stream, which stays in the running. Other
    // reasons end the candidate's turn, and only those with a session are listed.
    if (!skip.empty() && skip != "not_direct") {
      auto session = s ? s->GetSession() : nullptr;
      if (session && !isRelayCarried(session.get()))
        notSelected.push_back(fmt::format("{{{}, reason={}}}", describeStreamContext(s.get()), skip));
      continue;
    }
    // A closed relay-carried stream cannot carry packets, whatever its evidence says.
    if (skip == "not_direct" && !s->IsActive()) continue;
    // Relay streams come past the skip test without a look at their evidence, so it is required
    // here.
    if (!ev.any()) continue;
    if (!best) {
      best = s;
      bestEv = ev;
      reason = "first_evidenced_candidate";
      continue;
    }
    if (s == best) continue;
    auto sSession = s->GetSession();
    // While the best is a relay stream, a direct one whose session has this end as the non-client
    // side is held back if the installed check says so. Without a check this does not apply.
    if (isRelayCarried(best->GetSession().get()) && relayHomed && sSession && !sSession->IsClient() &&
        !isRelayCarried(sSession.get()) && relayHomed(sSession)) {
      notSelected.push_back(fmt::format("{{{}, evidence={}, reason=relay_homed_guard}}", describeStreamContext(s.get()),
                                        describeStreamEvidence(ev)));
      continue;
    }
    const Decision d = bias ? shouldReplaceCurrentBest(best.get(), bestEv, s.get(), ev)
                            : shouldReplaceWithoutCurrentBias(best.get(), bestEv, s.get(), ev);
    if (d.replace) {
      if (!isRelayCarried(best->GetSession().get()))
        notSelected.push_back(fmt::format("{{{}, evidence={}, reason=replaced_by_{}}}", describeStreamContext(best.get()),
                                          describeStreamEvidence(bestEv), describeStreamContext(s.get())));
      best = s;
      bestEv = ev;
      reason = d.reason;
      // The new best was not in use before, so it has no claim to the margin. The remaining
      // candidates meet it on equal terms.
      bias = false;
      continue;
    }
    if (isRelayCarried(sSession.get())) continue;
    notSelected.push_back(fmt::format("{{{}, evidence={}, reason={}}}", describeStreamContext(s.get()),
                                      describeStreamEvidence(ev),
                                      directCandidateNotSelectedReason(best.get(), bestEv, s.get(), ev, bias)));
  }

  if (!best) {
    bestDataStreams_.Delete(peerID);
    relayPathSince_.Delete(peerID);
    if (prev)
      log_.Infof("Best data stream cleared: peer={}, reason=no_evidenced_streams, prev={{{}}}, candidates=[{}]",
                 logger::FormatPeerID(peerID), describeStreamContext(prev.get()), candidates);
    return;
  }
  // Stored before the sameness test below, which goes by ids: a new object with the same ids must
  // still replace the old pointer.
  bestDataStreams_.Store(peerID, best);
  if (!notSelected.empty() && isRelayCarried(best->GetSession().get()) && log_.Enabled(logger::Level::Debug)) {
    const std::string joined = JoinEntries(notSelected);
    // The joined reasons are the fingerprint, so an unchanged text is held back for the interval
    // and a changed one is logged at once. The key ends with the peer id, as forgetPeer expects.
    if (shouldLogFallbackEvent(directCandidateLogs_, "direct-candidates:" + peerID, joined, now,
                               kDirectCandidateLogInterval))
      log_.Debugf("Direct data stream candidates not selected: peer={}, selected={{{}}}, reasons=[{}]",
                  logger::FormatPeerID(peerID), describeStreamContext(best.get()), joined);
  }
  if (sameStreamContext(best.get(), prev.get())) return;
  log_.Infof("Best data stream updated: peer={}, reason={}, prev={{{}}}, next={{{}}}, candidates=[{}]",
             logger::FormatPeerID(peerID), reason, describeStreamContext(prev.get()), describeStreamContext(best.get()),
             candidates);
  logPathSwitch(peerID, prev, best, reason, now);
}

// Logs changes between relay and direct paths and keeps in relayPathSince_ when the relay period
// began. Callers pass a real change of stream, not a repeat.
void StreamManager::logPathSwitch(const std::string& peerID, const StreamContextPtr& prev,
                                  const StreamContextPtr& next, const std::string& reason, base::WallTime now) {
  auto nextSession = next ? next->GetSession() : nullptr;
  if (!nextSession || nextSession->Protocol().empty()) return;
  const bool prevRelay = prev && isRelayCarried(prev->GetSession().get());
  if (isRelayCarried(nextSession.get())) {
    // Going from one relay stream to another continues the same period, so its start time is kept.
    if (prevRelay) return;
    relayPathSince_.Store(peerID, now);
    log_.Infof("Peer data path switched to relay: peer={}, reason={}, prev={{{}}}, next={{{}}}",
               logger::FormatPeerID(peerID), reason, describeStreamContext(prev.get()),
               describeStreamContext(next.get()));
    return;
  }
  if (prevRelay) {
    std::chrono::nanoseconds d{0};
    // Reading the start also removes it, so a period is reported once. A start at 12:00 and a
    // switch at 12:05 give five minutes; if the wall clock went back, or no start is known, the
    // duration stays zero.
    if (auto since = relayPathSince_.LoadAndDelete(peerID); since && *since != base::WallTime{} && now > *since)
      d = now - *since;
    log_.Infof(
        "Peer data path switched from relay to direct: peer={}, from=relay, to={}, relay_duration={}, reason={}, "
        "relay_standby_retained=true, prev={{{}}}, next={{{}}}",
        logger::FormatPeerID(peerID), nextSession->Protocol(), Dur(d), reason, describeStreamContext(prev.get()),
        describeStreamContext(next.get()));
    return;
  }
  // The path was not on relay before, so a leftover start time would distort a later duration.
  relayPathSince_.Delete(peerID);
}

}  // namespace vendral::connection
