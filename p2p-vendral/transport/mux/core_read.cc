// The reader task: frames from the peer, their payload to the streams.
#include "p2p-vendral/transport/mux/core.h"

#include <algorithm>

#include "base/event_loop.h"
#include "p2p-vendral/transport/mux/stream_impl.h"

namespace vendral::transport::mux::detail {

void Core::ProtocolViolation(const Error& err) {
  Log("ERR", fmt::format("protocol violation: {}", err));
  Pending f = Control(FrameType::kGoAway, 0, 0, kGoAwayProtoErr);
  f.go_away = true;
  EnqueueUrgent(std::move(f));
  {
    // Give the writer a bounded moment to put the go-away on the wire before the end.
    const auto t = cfg_.ConnectionWriteTimeout > nanoseconds::zero()
                       ? std::min<nanoseconds>(cfg_.ConnectionWriteTimeout, std::chrono::seconds(5))
                       : nanoseconds(std::chrono::seconds(5));
    const TimePoint deadline = Clock::now() + t;
    base::MutexLock lk(send_mu_);
    while (!go_away_written_ && !IsShutdown() && turn_cv_.WaitUntil(send_mu_, deadline)) {
    }
  }
  Exit(err);
}

bool Core::IncomingStream(uint32_t id) {
  // Client numbers odd, server even; the peer must use the other parity.
  const bool peer_is_client = !client_;
  if (((id & 1) == 1) != peer_is_client) {
    Log("ERR", fmt::format("stream id {} has the wrong parity", id));
    Exit(ErrInvalidStreamID);
    return false;
  }
  bool refuse = false, queued = false, notify = false;
  {
    base::MutexLock lk(streams_mu_);
    // A frame read just as the session went down must not register a stream after Exit has
    // emptied the table: nothing would release it, and stream and session would hold each
    // other for good.
    if (IsShutdown()) return false;
    if (local_go_away_) {
      refuse = true;
    } else if (streams_.contains(id)) {
      // handled below, outside the lock
    } else if (incoming_ >= cfg_.MaxIncomingStreams ||
               backlog_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
      Log("WARN", fmt::format("refusing stream {}: too many streams or backlog full", id));
      refuse = true;
    } else {
      auto s = std::make_shared<Stream>(shared_from_this(), id, false);
      streams_.emplace(id, s);
      ++incoming_;
      backlog_.push_back(std::move(s));
      accept_cv_.notify_one();
      queued = true;
      notify = has_accept_notify_;
    }
  }
  if (queued) {
    if (notify) accept_notify_();
    return true;
  }
  if (refuse) {
    EnqueueUrgent(Control(FrameType::kWindowUpdate, kFlagRST, id, 0), true);
    return true;
  }
  ProtocolViolation(ErrDuplicateStream);
  return false;
}

Status Core::ReadPayload(BufReader& br, const StreamPtr& s, size_t len) {
  // Bytes reach the stream in order: a lent buffer is filled only while nothing is queued on
  // the stream, and once part of this frame went to a chunk, the rest of it follows there.
  // Credit is taken as bytes land (only this task takes it, so the caller's check still holds).
  constexpr size_t kChunk = 64 * 1024;
  Stream::Impl& si = StateOf(*s);
  size_t left = len;
  bytepool::Buffer chunk;  // being filled; its size is what it will hold
  size_t in_chunk = 0;
  bool spilled = false;  // some of this frame is in a chunk
  bool direct = false;   // the current attempt reads into the lent buffer
  uint32_t window = 0;   // the stream's window when bytes last landed
  auto acquire = [&](size_t m) -> BufReader::Dest {
    if (sock_ && !spilled) {
      base::MutexLock lk(si.mu);
      if (si.fill_dst && !si.filling && !si.fill_waiter && si.buffered == 0 && si.fill_len < si.fill_cap &&
          !si.local_closed && !si.reset) {
        si.filling = true;
        direct = true;
        return {si.fill_dst + si.fill_len, std::min(m, si.fill_cap - si.fill_len)};
      }
    }
    direct = false;
    if (chunk.size() == 0) {
      chunk = pool_.Get(std::min(left, kChunk));
    } else if (in_chunk == 0) {
      // Taken when a fill was not possible, then not used: the frame may have shrunk since.
      chunk.resize(std::min(left, kChunk));
    }
    return {chunk.data() + in_chunk, std::min(m, chunk.size() - in_chunk)};
  };
  auto landed = [&](size_t k) {
    left -= k;
    if (direct) {
      bool wake_now;
      {
        base::MutexLock lk(si.mu);
        si.filling = false;
        si.fill_len += k;
        si.recv_window -= static_cast<uint32_t>(k);
        window = si.target_window;
        wake_now = si.fill_waiter;
      }
      // A lender leaving (deadline, close) is told at once. Data waits for the batched
      // wake-up even when the buffer is full: waking the lender per buffer costs this task,
      // which the whole session waits on, more than the copy direct delivery saves.
      if (wake_now) {
        si.read_cv.notify_all();
      } else if (k > 0) {
        wakeups_.Add(s, k, window);
      }
      return;
    }
    in_chunk += k;
    spilled |= k > 0;
    if (in_chunk < chunk.size()) return;
    bool dropped, sink = false;
    uint32_t credit = 0;
    const Stream::Notification* notify = nullptr;
    {
      base::MutexLock lk(si.mu);
      si.recv_window -= static_cast<uint32_t>(in_chunk);
      window = si.target_window;
      dropped = si.local_closed || si.reset;
      if (!dropped && si.sink_on) {
        sink = true;
        credit = si.CreditToReturn(*this);
        si.CallSink(std::span<const uint8_t>(chunk.data(), in_chunk));
      } else if (!dropped) {
        si.recv.Push(std::move(chunk));
        si.buffered += in_chunk;
        notify = si.NotifyTarget();
      }
    }
    if (notify) (*notify)();
    // Never waits: this task must not depend on the writer.
    if (credit > 0) EnqueueUrgent(Control(FrameType::kWindowUpdate, 0, s->StreamID(), credit));
    if (dropped || sink) {
      pool_.Put(std::move(chunk));
    } else {
      wakeups_.Add(s, in_chunk, window);
    }
    in_chunk = 0;
  };
  Status st;
  while (left > 0 && st) st = BufReader::Ended(br.ReadSome(left, acquire, landed), true);
  if (chunk.size() > 0) pool_.Put(std::move(chunk));
  return st;
}

void Core::HandleStreamMessage(BufReader& br, const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  if ((h.flags & kFlagSYN) != 0 && !IncomingStream(h.stream_id)) return;
  StreamPtr s;
  {
    base::MutexLock lk(streams_mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  }
  if (!s) {
    if (is_data && h.length > 0) {
      if (auto st = br.Discard(h.length); !st) Exit(base::Wrap(st.error(), "failed to discard data"));
    }
    return;
  }
  Stream::Impl& si = StateOf(*s);
  const bool rst = (h.flags & kFlagRST) != 0;
  if (is_data && h.length > 0) {
    uint32_t credit;
    {
      // Only this task takes credit away, so a check now still holds after the read.
      base::MutexLock lk(si.mu);
      credit = si.recv_window;
    }
    if (h.length > credit) {
      Log("ERR", fmt::format("stream {}: {} bytes exceed the receive window of {}", h.stream_id, h.length, credit));
      ProtocolViolation(ErrRecvWindowExceeded);
      return;
    }
    if (auto st = ReadPayload(br, s, h.length); !st) {
      Exit(base::Wrap(st.error(), "failed to read stream data"));
      return;
    }
  }
  // Plain data (nearly every frame under load) changes nothing below: the stream's lock, which
  // its reader wants too, is not taken again for it.
  if (is_data && h.flags == 0) return;

  bool forget = false, release = false, wake_read = false, wake_write = false;
  const Stream::Notification* notify = nullptr;
  {
    base::MutexLock lk(si.mu);
    if ((h.flags & kFlagACK) != 0 && si.state == Stream::Impl::State::kSynSent) {
      si.state = Stream::Impl::State::kEstablished;
      release = true;
    }
    if ((h.flags & kFlagFIN) != 0) {
      si.remote_fin = true;
      wake_read = true;
    }
    if (rst) {
      si.reset = true;
      forget = wake_read = wake_write = true;
    } else if (!is_data && h.length > 0) {
      const uint64_t w = uint64_t{si.send_window} + h.length;
      si.send_window = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
      wake_write = true;
    }
    if (wake_read) notify = si.NotifyTarget();
  }
  if (wake_read) si.read_cv.notify_all();
  if (notify) (*notify)();
  if (wake_write) si.write_cv.notify_all();
  if (release && si.slot_held.exchange(false)) ReleaseSlot();
  if (forget) Forget(h.stream_id);
}

void Core::HandlePing(const Header& h) {
  if ((h.flags & kFlagSYN) != 0) {
    base::MutexLock lk(send_mu_);
    if (ping_answers_.Full()) {
      Log("WARN", "dropping a ping answer: backlog full");
      return;
    }
    ping_answers_.Push(h.length);
    // With the connection free and room on it, the answer goes out from here: handing it to
    // the service task cost a wake-up of another thread for twelve bytes.
    if (!busy_ && FitsNowLocked()) WriteHereLocked();
    Kick();
    return;
  }
  if ((h.flags & kFlagACK) != 0) {
    bool service = false;
    {
      base::MutexLock lk(ping_mu_);
      if (ping_active_ && !ping_answered_ && h.length == ping_id_) {
        ping_answered_ = true;
        ping_answer_at_ = Clock::now();
        service = ping_by_service_;
        ping_cv_.notify_all();
      }
    }
    if (service) PokeService();
  }
}

bool Core::HeaderOrPark() {
  for (;;) {
    if (br_->Ready(*ready_, kHeaderSize)) return true;
    // Streams are told what they got before the reader waits, as before any wait.
    wakeups_.Run();
    if (ready_->AwaitReadable(kParkAfter)) continue;
    // Parked with nothing of a header here, the reader holds no buffer: it goes back to the
    // pool, and the next step takes one (an idle session then costs no read buffer). It is
    // let go before the park, as the next step may start on another thread at once.
    if (br_->Buffered() == 0) pool_.Put(br_->Release());
    if (Park()) return false;
    // The connection cannot notify after all: the reader blocks on it from now on.
    ready_ = nullptr;
    Reader();
    return true;
  }
}

BufReader& Core::Reader() {
  if (!br_) {
    br_ = std::make_unique<BufReader>(*conn_, sock_, pool_.Get(cfg_.ReadBufSize), wakeups_);
  } else if (!br_->HasBuffer()) {
    br_->Attach(pool_.Get(cfg_.ReadBufSize));
  }
  return *br_;
}

bool Core::ReadSteps() {
  // Parks where a frame starts when a read would wait, so an idle session holds no thread; the
  // rest of a frame that has begun to arrive is waited for here (it is on its way).
  Reader();
  uint8_t hdr[kHeaderSize];
  while (!IsShutdown()) {
    if (ready_ && !HeaderOrPark()) return false;
    BufReader& br = *br_;
    if (auto st = br.ReadFull(hdr, kHeaderSize, true); !st) {
      if (!IsShutdown() && !st.error().Is(base::ErrEOF))
        Log("ERR", fmt::format("failed to read header: {}", st.error()));
      Exit(st.error());
      break;
    }
    Dispatch(br, Header::Decode(hdr));
  }
  wakeups_.Run();
  if (br_) pool_.Put(br_->Release());
  br_.reset();
  return true;
}

void Core::Dispatch(BufReader& br, const Header& h) {
  wakeups_.now = Clock::now();
  last_recv_ns_.store(wakeups_.now.time_since_epoch().count(), std::memory_order_relaxed);
  if (h.version != kProtoVersion) {
    Log("ERR", fmt::format("invalid protocol version: {}", h.version));
    Exit(ErrInvalidVersion);
    return;
  }
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      HandleStreamMessage(br, h);
      break;
    case FrameType::kPing:
      HandlePing(h);
      break;
    case FrameType::kGoAway:
      remote_go_away_.store(true);
      Log(h.length == kGoAwayNormal ? "DEBUG" : "ERR", fmt::format("received go-away, code {}", h.length));
      Exit(h.length == kGoAwayNormal ? ErrRemoteGoAway
                                     : Error::WithCause(fmt::format("{} (code {})", ErrRemoteGoAway, h.length),
                                                        ErrRemoteGoAway));
      break;
    default:
      Log("ERR", fmt::format("invalid message type: {}", h.type));
      Exit(ErrInvalidMsgType);
      break;
  }
}

namespace {
// Set while this thread runs a reader's frames on a loop: a call back made at once from within
// (the connection was readable again by the time the reader parked) goes to a worker instead
// of nesting.
thread_local bool tlsReadingOnLoop = false;
}  // namespace

bool Core::Park() {
  // The call back holds the session while the reader is parked; a bare pointer keeps the
  // function small enough for std::function to hold without an allocation on every park.
  parked_self_ = shared_from_this();
  std::function<void()> resume = [this] { std::shared_ptr<Core>(std::move(parked_self_))->OnReadable(); };
  if (ready_->NotifyReadable(resume)) return true;
  parked_self_.reset();
  return false;
}

void Core::OnReadable() {
  // Only over connections whose reads never write (a socket, SecureConn over one): a
  // WebSocket or TLS read may answer its peer, and that write could wait.
  if (ready_ && ready_->ReadsWithoutWriting() && base::EventLoop::OnLoopThread() && !tlsReadingOnLoop) {
    tlsReadingOnLoop = true;
    const bool parked = ReadOnLoop();
    tlsReadingOnLoop = false;
    if (parked) return;
  }
  RunStep(&Core::ReadSteps, "mux-reader");
}

bool Core::HandledOnLoop(const Header& h) {
  if (h.version != kProtoVersion) return false;
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::kPing:
      return true;
    case FrameType::kWindowUpdate:
      // Opening, refusing and resetting streams stay with the worker (a SYN may be refused
      // with a go-away that waits for the writer).
      return (h.flags & (kFlagSYN | kFlagRST)) == 0;
    case FrameType::kData: {
      if (h.flags != 0) return false;
      if (h.length == 0) return true;
      StreamPtr s;
      {
        base::MutexLock lk(streams_mu_);
        if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
      }
      if (!s) return false;
      // Within its credit (else a protocol fault), and not for a sink: the tunnel's packets
      // stay on the worker, where a flow that goes on keeps its thread.
      Stream::Impl& si = StateOf(*s);
      base::MutexLock lk(si.mu);
      return h.length <= si.recv_window && !si.sink_on && !si.sink;
    }
    default:
      return false;
  }
}

bool Core::ReadOnLoop() {
  if (IsShutdown() || !ready_) return false;
  BufReader& br = Reader();
  for (;;) {
    if (IsShutdown()) return false;
    // A frame is handled once all of it is here; until then what came stays buffered and the
    // reader parks again, from here, as HeaderOrPark does.
    bool whole = br.Ready(*ready_, kHeaderSize);
    if (whole && br.Buffered() >= kHeaderSize) {
      const Header h = Header::Decode(br.Peek());
      if (!HandledOnLoop(h)) return false;
      const size_t need = kHeaderSize + (h.type == static_cast<uint8_t>(FrameType::kData) ? h.length : 0);
      if (need > br.Capacity()) return false;
      whole = br.Ready(*ready_, need);
      if (whole && br.Buffered() < need) return false;  // the read failed: the worker reports it
    } else if (whole) {
      return false;
    }
    if (!whole) {
      wakeups_.Run();
      if (br.Buffered() == 0) pool_.Put(br_->Release());
      if (Park()) return true;
      ready_ = nullptr;
      return false;
    }
    uint8_t hdr[kHeaderSize];
    (void)br.ReadFull(hdr, kHeaderSize, true);  // from the buffer, as the payload below
    Dispatch(br, Header::Decode(hdr));
  }
}

void Core::Wakeups::Wake(const StreamPtr& s) {
  // A reader about to wait to be woken clears `skip_wake` under the stream's lock, and this
  // task queued the data under that lock before it got here: a reader that needs the wake-up
  // is never skipped.
  if (Stream::Impl& si = StateOf(*s); !si.skip_wake.load(std::memory_order_relaxed)) si.read_cv.notify_all();
}

void Core::Wakeups::Run() {
  for (size_t i = 0; i < n; ++i) {
    Wake(e[i].s);
    e[i] = Entry{};
  }
  n = 0;
}

}  // namespace vendral::transport::mux::detail
