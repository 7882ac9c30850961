// A connection manager for the controller's tests that records what the packet path and the
// peer set ask of it, with switchable answers, and an adapter that records what is written to
// it. They stand in for the network side and the kernel only; the routing, pool and packet
// handling under test are the real ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "p2p-vendral/types/types.h"

namespace vendral::core::testing {

// Methods that touch the recorded fields take mu themselves, so a test must not hold it while
// calling them. The fields are public for setup and checks; while other threads still use the
// object, read them under mu or through Batches() and Connects(), which return copies. Methods
// without a record just answer with a fixed value.
class RecordingConnMgr : public types::ConnectionManager {
 public:
  struct Batch {
    std::string peer;
    std::vector<std::vector<uint8_t>> packets;  // copies of each window
  };

  // The copy is made under the lock, so the result stays stable while other threads go on sending.
  std::vector<Batch> Batches() {
    base::MutexLock g(mu);
    return batches;
  }
  std::vector<std::string> Connects() {
    base::MutexLock g(mu);
    return connects;
  }

  void AddExternalAddress(const std::string&, const std::string&) override {}
  void AddLocalRelayAddress(const std::string& addr) override {
    base::MutexLock g(mu);
    localRelayAddrs.push_back(addr);
  }
  void Close() override {
    base::MutexLock g(mu);
    ++closes;
  }
  // With `holdConnects` set, a dial waits until it is cleared (at most 10 s, so that a wrong
  // turn fails the test instead of hanging it); `mostAtOnce` is the most dials seen waiting.
  base::Status Connect(const std::string& peer_id, const config::PeerConfig&) override {
    base::MutexLock g(mu);
    // Recorded before the wait, so Connects() already shows a dial that is still being held.
    connects.push_back(peer_id);
    // Counted before the wait, and the wait gives up mu, so other dials can enter meanwhile: three
    // dials held together bring mostAtOnce to 3. It is a high-water mark and does not fall when
    // dials finish.
    mostAtOnce = std::max(mostAtOnce, ++dialling);
    // The outcome of the wait is not looked at: after 10 s the dial goes on as if released.
    released.WaitFor(mu, std::chrono::seconds(10), [&] { return !holdConnects; });
    --dialling;
    // Read after the wait, so a result set while the dial is held still applies to it.
    return connectResult;
  }
  void ReleaseConnects() {
    {
      // The flag changes under mu so that a dial can't miss it between testing the condition and
      // going to sleep. The inner block ends before the notification, so woken dials don't run
      // into a lock still held here.
      base::MutexLock g(mu);
      holdConnects = false;
    }
    released.notify_all();
  }
  base::Status ConnectToRelayContext(const base::Context*, const std::string& addr) override {
    base::MutexLock g(mu);
    relayConnects.push_back(addr);
    return base::Ok();
  }
  base::Status Disconnect(const std::string& peer_id) override {
    base::MutexLock g(mu);
    disconnects.push_back(peer_id);
    return base::Ok();
  }
  base::Status ForceMigrateAll() override { return base::Ok(); }
  std::vector<std::string> GetListenAddresses() override {
    base::MutexLock g(mu);
    return listenAddrs;
  }
  // Succeeds with a default status for whatever peer is asked, including ones that are not in
  // `connected`.
  base::Result<types::PeerConnectionStatus> GetPeerStatus(const std::string&) override {
    return types::PeerConnectionStatus{};
  }
  std::vector<std::string> GetRelayAddresses() override {
    base::MutexLock g(mu);
    return relayAddrs;
  }
  // Answers from the list the test fills in. Connect and Disconnect record their calls but don't
  // change `connected`, so a test that needs a peer to come up or go away edits the list itself.
  bool IsConnected(const std::string& p) override {
    base::MutexLock g(mu);
    return std::find(connected.begin(), connected.end(), p) != connected.end();
  }
  bool IsMigrating() override { return false; }
  bool IsPeerMigrating(const std::string&) override { return false; }
  bool IsRelayOnly(const std::string&) override { return false; }
  base::WallTime LastMigrationStart() override { return {}; }
  std::vector<std::string> ListConnections() override {
    base::MutexLock g(mu);
    return connected;
  }
  // Leaves no entry in `listens`; only ListenWithOptions does.
  base::Status Listen(const std::string&, const std::string&) override { return base::Ok(); }
  std::string ListenerAddress(const std::string&) override { return {}; }
  base::Status ListenWithOptions(const std::string& protocol, const std::string& hostport,
                                 types::ListenOptions opts) override {
    base::MutexLock g(mu);
    listens.push_back({protocol, hostport, opts.AutoPort});
    return base::Ok();
  }
  base::Status MigrateAll() override { return base::Ok(); }
  base::Status MigratePeer(const std::string&) override { return base::Ok(); }
  base::Result<base::Duration> Ping(const std::string&, base::Duration) override { return base::Duration{}; }
  void PingStreams() override {}
  void PromoteDirectSessions() override {}
  // offsets and lengths need an entry for each buffer, and each window must lie inside its buffer,
  // as neither is checked here.
  base::Status SendBatch(const std::string& peer_id, std::span<const std::span<const uint8_t>> bufs,
                         std::span<const size_t> offsets, std::span<const size_t> lengths) override {
    // The packets are copied before mu is taken, which keeps the lock short and leaves the record
    // independent of the caller's buffers.
    Batch b{peer_id, {}};
    for (size_t i = 0; i < bufs.size(); ++i) {
      auto w = bufs[i].subspan(offsets[i], lengths[i]);
      b.packets.emplace_back(w.begin(), w.end());
    }
    base::MutexLock g(mu);
    batches.push_back(std::move(b));
    // The batch is recorded even when sendResult is a failure, so a test can count refused
    // attempts too.
    return sendResult;
  }
  // Wraps the packet as a batch of one, so single sends show up in Batches() and follow sendResult
  // as well. mu is not taken here because SendBatch takes it.
  base::Status SendZeroCopy(const std::string& peer_id, std::span<const uint8_t> buf, size_t offset,
                            size_t length) override {
    const size_t lens[] = {length};
    const size_t offs[] = {offset};
    const std::span<const uint8_t> bufs[] = {buf};
    return SendBatch(peer_id, bufs, offs, lens);
  }
  // The filter is kept for the test to call; this class does not apply it to addresses.
  void SetAddressFilterFunc(std::function<bool(const std::string&)> allow) override {
    base::MutexLock g(mu);
    addressFilter = std::move(allow);
  }
  void SetConfigManager(std::shared_ptr<config::ConfigManager> cm) override {
    base::MutexLock g(mu);
    configManager = std::move(cm);
  }
  void SetEventBus(std::shared_ptr<types::EventBus> bus) override {
    base::MutexLock g(mu);
    eventBus = std::move(bus);
  }
  void SetLocalNodeID(const std::string& id) override {
    base::MutexLock g(mu);
    localNodeID = id;
  }
  void SetProvider(std::shared_ptr<types::ProviderService> p) override {
    base::MutexLock g(mu);
    provider = std::move(p);
  }
  base::Status StartHolePunch(const std::string&) override { return base::Ok(); }
  base::Status StopAllListeners() override { return base::Ok(); }
  base::Status StopListen(const std::string&) override { return base::Ok(); }
  base::Status UpdateRelayConnections(const std::vector<std::string>& addrs) override {
    base::MutexLock g(mu);
    // Each call adds its whole list as one entry, so the order of updates and an empty update both
    // stay visible.
    relayUpdates.push_back(addrs);
    return base::Ok();
  }

  struct ListenCall {
    std::string protocol, hostport;
    bool autoPort = false;
    // Lets a test compare a recorded call with an expected one as a whole, automatic port flag
    // included.
    bool operator==(const ListenCall&) const = default;
  };

  // Guards the fields below, and is the mutex that waits on `released` give up while they sleep.
  base::Mutex mu;
  // What the controller set up: none of it may bypass the interface.
  std::string localNodeID;
  std::shared_ptr<config::ConfigManager> configManager;
  std::shared_ptr<types::EventBus> eventBus;
  std::shared_ptr<types::ProviderService> provider;
  std::function<bool(const std::string&)> addressFilter;
  std::vector<ListenCall> listens;
  std::vector<std::string> relayConnects, localRelayAddrs;
  int closes = 0;
  std::vector<Batch> batches;
  std::vector<std::string> connects, disconnects, connected, listenAddrs, relayAddrs;
  std::vector<std::vector<std::string>> relayUpdates;
  base::Status sendResult = base::Ok();
  base::Status connectResult = base::Ok();
  bool holdConnects = false;
  int dialling = 0, mostAtOnce = 0;
  // Signalled by ReleaseConnects. Clearing holdConnects by hand may leave a held dial asleep until
  // its time limit.
  base::CondVar released;
};

// Records each packet written with the thread that wrote it. Writes can be held back (for at
// most 10 s, so that a wrong turn fails the test instead of hanging it) or refused.
class RecordingAdapter : public types::TUNManager {
 public:
  struct Written {
    std::vector<uint8_t> packet;
    std::thread::id thread;
  };
  std::vector<Written> Writes() {
    base::MutexLock g(mu_);
    return writes_;
  }
  // Notifies in both directions; a writer woken while held_ is still true tests the condition
  // again and goes back to waiting.
  void Hold(bool on) {
    base::MutexLock g(mu_);
    held_ = on;
    cv_.notify_all();
  }
  void SetWriteResult(base::Status st) {
    base::MutexLock g(mu_);
    writeResult_ = std::move(st);
  }

  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    base::MutexLock g(mu_);
    // The wait gives up mu_, so Hold, SetWriteResult and Writes can be called while a write is
    // held.
    cv_.WaitFor(mu_, std::chrono::seconds(10), [&] { return !held_; });
    // Checked after the wait, so a refusal set during a hold reaches the held write. A refused
    // write leaves no entry in Writes().
    if (!writeResult_) return base::Fail(writeResult_.error());
    // Stores a copy of the bytes, since b belongs to the caller, and the id of the calling thread,
    // so a test can tell which thread delivered a packet.
    writes_.push_back({{b.begin(), b.end()}, std::this_thread::get_id()});
    return b.size();
  }
  // Fails at once instead of blocking, so a reader gets no packets from this adapter and sees it
  // as closed.
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(base::ErrClosed); }
  base::Status AddAddress(const base::IPPrefix&) override { return base::Ok(); }
  base::Status AddRoute(const base::IPPrefix&, uint32_t) override { return base::Ok(); }
  // Stays empty even after AddAddress, which accepts an address without storing it.
  std::vector<base::IPPrefix> Addresses() override { return {}; }
  base::Status Close() override { return base::Ok(); }
  base::Status Create(const config::TUNConfig&) override { return base::Ok(); }
  base::Status DelAddress(const base::IPPrefix&) override { return base::Ok(); }
  base::Status DelRoute(const base::IPPrefix&, uint32_t) override { return base::Ok(); }
  base::Status Down() override { return base::Ok(); }
  int MTU() override { return 1400; }
  std::string Name() override { return "rec0"; }
  base::Status Up() override { return base::Ok(); }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool held_ = false;
  base::Status writeResult_ = base::Ok();
  std::vector<Written> writes_;
};

}  // namespace vendral::core::testing
