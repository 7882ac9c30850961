/*
 * Keeps one counted entry per address in a map, so that callers naming the same address share a
 * connection. GetConn raises the count or stores a freshly dialled connection, ReleaseConn lowers
 * it, and both the last release and a forced close end in closeEntry. The pool lock is taken
 * before an entry's own lock wherever both are needed. Dialling, callbacks and closing happen
 * after both are released.
 */
#include "p2p-vendral/transport/conn_pool.h"

#include "base/mutex.h"

namespace vendral::transport {

namespace {
const char* const kEmptyAddress = "address cannot be empty";
}

ConnPool::ConnPool() : ConnPool(logger::NewLogger("conn_pool")) {}
ConnPool::ConnPool(logger::Logger log) : log_(std::move(log)) {}

base::Result<base::ConnPtr> ConnPool::GetConn(const std::string& address, const DialFunc& dial) {
  if (address.empty()) {
    log_.Warn("GetConn called with empty address");
    return base::Fail(kEmptyAddress);
  }
  {
    base::MutexLock lk(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) {
      base::MutexLock elk(it->second->mu);
      if (it->second->conn) {
        it->second->refCount++;
        return it->second->conn;
      }
    }
  }
  auto c = dial();
  if (!c) {
    log_.Errorf("Failed to dial: addr={}, error={}", address, c.error());
    return base::Fail(base::Error::WithCause(fmt::format("failed to dial {}: {}", address, c.error()), c.error()));
  }
  base::ConnPtr loser;
  base::ConnPtr out;
  {
    // The map has to be searched again because it was unlocked during the dial. If two callers
    // dial together, the first finds a null slot and stores count 1; the second finds it filled,
    // raises the count to 2 and gets the stored connection.
    base::MutexLock lk(mu_);
    auto& slot = pools_[address];
    if (slot) {
      base::MutexLock elk(slot->mu);
      slot->refCount++;
      out = slot->conn;
      loser = std::move(*c);
    } else {
      slot = std::make_shared<Entry>();
      slot->conn = *c;
      slot->refCount = 1;
      out = std::move(*c);
    }
  }
  if (loser) (void)loser->Close();
  return out;
}

void ConnPool::ReleaseConn(const std::string& address) {
  if (address.empty()) {
    log_.Warn("ReleaseConn called with empty address");
    return;
  }
  std::shared_ptr<Entry> e;
  long count = 0;
  {
    // A shared lock is enough since the map itself is not changed; the entry's lock orders
    // concurrent releases.
    base::ReaderMutexLock lk(mu_);
    auto it = pools_.find(address);
    if (it == pools_.end()) return;
    e = it->second;
    base::MutexLock elk(e->mu);
    if (e->refCount > 0) e->refCount--;
    count = e->refCount;
  }
  // A GetConn may take the entry between here and the close: closeEntry looks again.
  if (count == 0) (void)closeEntry(address, &e);
}

base::Status ConnPool::CloseConn(const std::string& address) {
  if (address.empty()) {
    log_.Warn("CloseConn called with empty address");
    return base::Fail(kEmptyAddress);
  }
  return closeEntry(address, nullptr);
}

base::Status ConnPool::closeEntry(const std::string& address, const std::shared_ptr<Entry>* only) {
  base::ConnPtr conn;
  std::vector<std::function<void()>> callbacks;
  {
    base::MutexLock lk(mu_);
    auto it = pools_.find(address);
    if (it == pools_.end()) return base::Ok();
    std::shared_ptr<Entry> e = it->second;  // outlives the erase below, and so its lock
    base::MutexLock elk(e->mu);
    // The pointer comparison spares a new entry stored under the same address since the release;
    // the count check spares this one if GetConn raised it from 0 to 1 meanwhile.
    if (only != nullptr && (e != *only || e->refCount > 0)) return base::Ok();
    conn = std::move(e->conn);
    callbacks = std::move(e->onClose);
    e->refCount = 0;
    e->conn.reset();
    e->onClose.clear();
    pools_.erase(it);
  }
  // The entry has already left the map, so a callback that calls back into the pool neither
  // deadlocks nor finds it.
  for (auto& fn : callbacks) fn();
  if (!conn) return base::Ok();
  if (auto st = conn->Close(); !st) {
    // A failed close is reported but not undone: the entry stays removed.
    log_.Warnf("Error closing connection: addr={}, error={}", address, st.error());
    return st;
  }
  return base::Ok();
}

void ConnPool::NotifyConnClosed(const std::string& address) { (void)CloseConn(address); }

void ConnPool::DetachConn(const std::string& address) {
  if (address.empty()) return;
  base::MutexLock lk(mu_);
  pools_.erase(address);
}

void ConnPool::RegisterCloseCallback(const std::string& address, std::function<void()> fn) {
  if (address.empty()) {
    log_.Warn("RegisterCloseCallback called with empty address");
    return;
  }
  // Holding the pool lock, even shared, keeps closeEntry from collecting the callbacks between the
  // lookup and the push.
  base::ReaderMutexLock lk(mu_);
  auto it = pools_.find(address);
  if (it == pools_.end()) {
    log_.Warnf("RegisterCloseCallback: connection not found in pool: addr={}", address);
    return;
  }
  base::MutexLock elk(it->second->mu);
  it->second->onClose.push_back(std::move(fn));
}

int ConnPool::GetRefCount(const std::string& address) {
  if (address.empty()) return 0;
  base::ReaderMutexLock lk(mu_);
  auto it = pools_.find(address);
  if (it == pools_.end()) return 0;
  base::MutexLock elk(it->second->mu);
  return static_cast<int>(it->second->refCount);
}

}  // namespace vendral::transport
