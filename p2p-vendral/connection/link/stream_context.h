// One control or data stream inside a peer session, with its reader and writer tasks.
//
// Bytes on a stream (big-endian, no padding):
//   kind byte (1 control, 2 data), written first by the opener;
//   control: per message  type(1) | len(4, 1..65552) | payload | 00 00 00 00
//   data:    per packet   len(4) | packet            (several frames may share one write)
//
// Control messages are queued and written on the shared pool, coalescing what queued meanwhile
// into writes of at most 8 KiB; data frames are written by the
// caller, each frame or batch in one write under a 2 s deadline. Received packets land in
// packet-pool buffers at offset 16 and go to the data handler.
//
// Started with Start, a stream on a multiplexed session owns no thread: the multiplexer's
// reader cuts data packets out itself, and control messages are read and handed on by the
// shared pool when the multiplexer reports bytes (serial_pool.h).
//
// A write that fails may have put part of a frame on the stream; the peer would then read the
// rest of the stream out of step, so every failed write ends the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/sync.h"
#include "p2p-vendral/connection/link/serial_pool.h"
#include "p2p-vendral/connection/link/session.h"
#include "p2p-vendral/logger/logger.h"
#include "p2p-vendral/logger/throttle.h"
#include "p2p-vendral/pkg/buffer/pool.h"
#include "p2p-vendral/pkg/bytepool/bytepool.h"
#include "p2p-vendral/transport/mux/mux.h"
#include "p2p-vendral/types/types.h"

namespace vendral::connection {

using StreamKind = uint8_t;
inline constexpr StreamKind StreamKindControl = 1;
inline constexpr StreamKind StreamKindData = 2;

// Largest control chunk accepted on receive.
inline constexpr uint32_t kMaxControlChunkLen = 65552;
// Largest data frame accepted on receive: what fits a packet buffer behind its headroom.
inline constexpr uint32_t kMaxDataFrameLen = types::kPacketBufferSize - types::kPacketOffset;
inline constexpr size_t kStreamQueueSize = 256;
inline constexpr size_t kControlCoalesceSize = 8192;
inline constexpr size_t kLargeControlMessage = 4096;
inline constexpr std::chrono::seconds kDataWriteTimeout{2};
// Data frames of one stream waiting for a multiplexed link that does not take them now: the
// peer's own back-pressure. What finds it full is dropped for that peer alone (512 KiB is a few
// milliseconds of a fast link, and what an unread peer can make this node hold).
inline constexpr size_t kDataQueueBytes = 512 * 1024;
// A queued data frame that waited longer than this is dropped whole when its turn comes (never
// a control message, never a part of a frame): on a slow path the queue would otherwise hold
// seconds of the tunnel's packets in front of everything else, a ping among them. The packets
// are IP packets; the transfer they belong to sends them again and slows down, as it would for a
// full router queue. A fast link drains the queue well within it.
inline constexpr std::chrono::milliseconds kDataQueueMaxWait{40};
inline constexpr std::chrono::milliseconds kSlowDataWrite{500};

class StreamContext;
using StreamContextPtr = std::shared_ptr<StreamContext>;

// Takes one received packet (packet at offset 16); true when it took the buffer over.
using DataInboundHandler = std::function<bool(const std::string& peerID, types::PacketBuffer buf)>;
// Takes one received control message (type byte, then payload); true when it moved the buffer
// out and keeps it, false when the caller may give it back to the general pool.
using ControlInboundHandler = std::function<bool(const StreamContextPtr& sc, bytepool::Buffer& msg)>;
// Told once that the stream has ended, whichever way.
using StreamEndHandler = std::function<void(const StreamContextPtr& sc)>;

// "stream is closed"
extern const base::Error& ErrStreamContextClosed;
// "data stream queue full": the peer has not taken what was queued for it; the frame is dropped.
extern const base::Error& ErrDataQueueFull;
// "control stream queue full": kStreamQueueSize control messages wait for a peer that takes
// none; the message is refused (left with the caller) for that peer alone.
extern const base::Error& ErrControlQueueFull;

struct StreamDeps {
  bytepool::Pool* bufPool = nullptr;                  // nullptr: bytepool::Pool::Default()
  std::shared_ptr<buffer::WaitPool> packetPool;       // nullptr: a private unbounded pool
  base::Clock* clock = nullptr;                       // nullptr: the real clock
};

class StreamContext : public std::enable_shared_from_this<StreamContext> {
 public:
  // A new active stream; no task runs until StartTasks.
  static StreamContextPtr New(const base::Context& parent, base::ConnPtr stream, SessionPtr session,
                              std::string peerID, StreamKind kind, DataInboundHandler dataHandler, StreamDeps deps);
  ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  // Starts the reader task; control messages go to ReadCh().
  void StartTasks();
  // Starts reading with every control message handed to `onControl`, in order, and `onEnd`
  // told once when the stream has ended (either may be empty). On a multiplexed stream no
  // thread is taken: `serial`, when given, is a task the stream's read notification already
  // runs (the acceptor's, which read the kind byte), else one is made. Other connections get a
  // reader task. Only the first of Start and StartTasks counts.
  // The reading runs only while `gate` lets it in: its owner closes the gate before the pools
  // and handlers it lent go.
  void Start(ControlInboundHandler onControl, StreamEndHandler onEnd, SerialTaskPtr serial = nullptr,
             CallGatePtr gate = nullptr);

  // Ends the stream: inactive, context cancelled, stream closed, queues ended, reader ended.
  // Called from the stream's own reader (a data handler that ends its stream), it does not
  // wait for it: it ends on its own.
  base::Status Close();
  bool IsActive() const;
  SessionPtr GetSession() const;

  // Data writes never wait for a multiplexed link (every session's streams): a frame that the
  // link takes now goes out from the caller's thread (mux::Stream::TryWrite); otherwise it is
  // queued (kDataQueueBytes) and written on the shared pool under the 2 s write deadline, and
  // one that finds the queue full fails with ErrDataQueueFull. So a peer that stops reading
  // slows only its own streams, never the caller that sends to every peer. Other connections
  // are written from the caller, under the deadline.
  // Data stream: one frame of the whole message (the caller keeps it). Control stream: queues
  // the message for the shared pool; on success the stream owns it (`msg` is left empty), on
  // failure ("stream is closed", or ErrControlQueueFull while 256 are queued) `msg` is untouched.
  // It never waits: a caller that writes to every peer (the health loop) or on a peer's read
  // task (a pong) is never held by a peer that stops reading. A write that fails later ends the
  // stream.
  base::Status Write(bytepool::Buffer& msg);
  // One data frame of buf[offset, offset + length), written in one write.
  base::Status WriteDirectDataFromBuffer(std::span<const uint8_t> buf, int64_t offset, int64_t length);
  base::Status WriteDirectData(std::span<const uint8_t> buf) {
    return WriteDirectDataFromBuffer(buf, 0, static_cast<int64_t>(buf.size()));
  }
  // One frame per window, all in one write. Each window must lie inside its buffer.
  base::Status WriteDirectDataBatch(std::span<const std::span<const uint8_t>> bufs, std::span<const size_t> offsets,
                                    std::span<const size_t> lengths);
  // One control message straight onto the stream, bypassing the queue.
  base::Status WriteDirectControl(std::span<const uint8_t> msg);

  // Queued data frames dropped because they waited longer than kDataQueueMaxWait, and the
  // packets in them.
  uint64_t LateDataDrops() const { return lateDrops_.load(std::memory_order_relaxed); }
  uint64_t LateDataDropPackets() const { return lateDropPackets_.load(std::memory_order_relaxed); }

  base::WallTime GetLastDataSentAt() const;
  base::WallTime getLastRecvAt() const;
  bool hasRecentDataReceive(base::WallTime now, std::chrono::nanoseconds window) const;
  bool hasRecentDataSend(base::WallTime now, std::chrono::nanoseconds window) const;
  void markDataReceived(base::WallTime t);
  void markDataSent(base::WallTime t);

  const std::string& PeerID() const { return peerID_; }
  uint32_t StreamID() const { return streamID_; }
  StreamKind Kind() const { return streamKind_; }
  const base::Context& Context() const { return ctx_; }
  // Control streams only (nullopt on data streams): the received messages.
  std::optional<base::Chan<bytepool::Buffer>>& ReadCh() { return readCh_; }
  bytepool::Pool& BufPool() const { return *bufPool_; }
  // Reads active flag and session together, under one shared lock.
  std::pair<bool, SessionPtr> Snapshot() const;

 private:
  StreamContext() = default;
  void readLoop();
  void readLoopControl();
  // Cuts control messages out of received bytes (in pieces of any size) and hands each on;
  // false when the stream must end (a chunk too large, or nobody takes messages any more).
  bool feedControl(std::span<const uint8_t> in);
  bool emitControl(bytepool::Buffer msg);
  // Run by the serial task when the multiplexer reports the stream readable or ended.
  void drain();
  // Once, whichever way the stream ended: the stream closed, the data stream's packet in
  // progress given back, `err` logged for a data stream that ended by itself, onEnd told.
  void finish(const base::Error* err);
  // Ends the control queue: waiting writers fail, queued messages go back to the pool.
  void closeWrites();
  // Writes queued control messages until none is left; under wmu_, released meanwhile.
  void flushControl() REQUIRES(wmu_);
  // The pool's job for a queue that found nobody writing.
  void flushQueued();
  // A small message that finds nothing queued goes out from the caller's thread when that
  // cannot wait (mux::Stream::TryWrite), sparing the hand-over to the pool; otherwise it is
  // queued first in line. Under wmu_, released meanwhile; false when it was not tried (the
  // caller queues it).
  bool writeControlNow(bytepool::Buffer& msg, const CallGatePtr& gate) REQUIRES(wmu_);
  // False when a write failed (the stream has been ended then); the messages go back to the pool.
  bool writeControlBatch(std::deque<bytepool::Buffer>& batch, bytepool::Buffer& out);
  void readLoopData();
  void readLoopDataSink(transport::mux::Stream& ms);
  // Cuts packets out of received bytes on the session's reader task (see readLoopDataSink);
  // false when a frame is too large, after which the stream is reset and nothing more comes.
  bool sinkData(std::span<const uint8_t> in);
  void deliverData(types::PacketBuffer pb, uint32_t len);
  // False (logged) when a data frame would not fit a packet buffer.
  bool dataFrameFits(uint32_t len);
  // Warns that the data stream ended (unless it was closed here), `packetLen` > 0 when it
  // ended inside a packet of that length.
  void logDataReadEnd(const base::Error& err, uint32_t packetLen = 0);
  // False when a write failed (the stream has been ended then).
  bool writeLargeControlPacket(const bytepool::Buffer& msg);
  base::Result<uint32_t> readStreamChunkLen();
  // The end of the stream without waiting for tasks: inactive, context cancelled, stream
  // closed. Safe from any thread, the stream's own tasks included.
  void abort();
  base::Status writeFrame(std::span<const uint8_t> frame, bool& deadlineSet);
  // Sends a framed data write: at once, queued, or refused when the queue is full (see Write).
  // `owned`, when given, holds `frame` in a general pool buffer the queue may take over.
  // `describe` tells the packets in a failure's log line.
  base::Status sendData(std::span<const uint8_t> frame, bytepool::Buffer* owned, size_t packets,
                        const std::function<std::string()>& describe);
  // The pool's job for a data queue that found nobody writing.
  void flushData();
  // Ends the data queue: queued frames go back to the pool.
  void closeDataQueue();
  base::ConnPtr streamIfActive() const;

  base::ConnPtr stream_;
  SessionPtr session_;
  std::string peerID_;
  uint32_t streamID_ = 0;
  StreamKind streamKind_ = 0;
  std::optional<base::Chan<bytepool::Buffer>> readCh_;
  // Control messages waiting to be written, and whether a caller is writing them.
  base::Mutex wmu_;
  std::deque<bytepool::Buffer> wq_ GUARDED_BY(wmu_);
  bool writing_ GUARDED_BY(wmu_) = false;
  bool wclosed_ GUARDED_BY(wmu_) = false;
  DataInboundHandler dataHandler_;
  ControlInboundHandler onControl_;  // set before the reader starts
  StreamEndHandler onEnd_ GUARDED_BY(mu_);
  SerialTaskPtr serial_ GUARDED_BY(mu_);  // multiplexed streams started with Start
  CallGatePtr gate_ GUARDED_BY(mu_);      // what the pool's work for this stream goes through
  std::atomic<bool> finished_{false};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup wg_;
  mutable base::SharedMutex mu_;
  base::Mutex dataWriteMu_;  // serialises writes on connections other than multiplexed streams
  transport::mux::Stream* muxStream_ = nullptr;  // stream_ when it is a multiplexed stream
  // Data frames waiting to be written, and whether a caller or the pool is writing them.
  struct QueuedData {
    bytepool::Buffer frame;
    base::TimePoint at;  // when it was queued (clock_)
    size_t packets = 0;
  };
  base::Mutex dmu_;
  std::deque<QueuedData> dq_ GUARDED_BY(dmu_);
  size_t dqBytes_ GUARDED_BY(dmu_) = 0;
  bool dwriting_ GUARDED_BY(dmu_) = false;
  bool dclosed_ GUARDED_BY(dmu_) = false;
  std::optional<logger::Throttle> dropLog_;
  std::optional<logger::Throttle> lateLog_;
  std::atomic<uint64_t> lateDrops_{0}, lateDropPackets_{0};
  base::Mutex closeMu_;  // serialises Close
  bool active_ GUARDED_BY(mu_) = true;  // from New until the stream ends
  bool tasksStarted_ GUARDED_BY(closeMu_) = false;
  std::atomic<std::thread::id> readerThread_{};
  std::atomic<base::WallTime> lastRecvAt_{base::WallTime{}};
  std::atomic<base::WallTime> lastSentAt_{base::WallTime{}};
  logger::Logger log_;
  bytepool::Pool* bufPool_ = nullptr;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  base::Clock* clock_ = nullptr;
  // Refused packets come in floods when the adapter falls behind: one line a second says so.
  std::optional<logger::Throttle> refusedLog_;
  // A 4-byte big-endian length gathered from pieces of any size.
  struct LengthPrefix {
    uint8_t b[4];
    size_t got = 0;
    // Takes what it needs from the front of `in`; the length once all four bytes are there.
    std::optional<uint32_t> Feed(std::span<const uint8_t>& in);
  };
  // Where the session's reader task is in the data stream (only that task touches it, after
  // the hand-over).
  struct SinkState {
    LengthPrefix hdr;
    uint32_t want = 0;  // length of the packet being received; 0 while reading a length
    uint32_t got = 0;
    types::PacketBuffer pb{};  // no data: the packet is skipped (no buffer was free)
  };
  SinkState sink_;
  // Where the reader is in the control stream (only the reader, or the serial task, touches it).
  struct ControlState {
    bool haveType = false;
    uint8_t type = 0;
    LengthPrefix hdr;
    uint32_t want = 0;  // length of the chunk being received; 0 while reading a length
    uint32_t got = 0;
    bytepool::Buffer msg;
  };
  ControlState control_;
};

}  // namespace vendral::connection
