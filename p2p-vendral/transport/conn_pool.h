// Shares one open transport connection per address between its users, with a reference
// count. The pool never dials by itself: callers pass the dial operation, so it works with
// any transport.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/net.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::transport {

class ConnPool {
 public:
  using DialFunc = std::function<base::Result<base::ConnPtr>()>;

  ConnPool();
  explicit ConnPool(logger::Logger log);
  static std::shared_ptr<ConnPool> NewConnPool(logger::Logger log) { return std::make_shared<ConnPool>(std::move(log)); }

  // The pooled connection of `address` with its count raised, or a fresh one from `dial`.
  // The dial runs with no lock held; when two callers dial at once the first to store wins
  // and the other's connection is closed.
  base::Result<base::ConnPtr> GetConn(const std::string& address, const DialFunc& dial);
  // Gives up one use; the last one closes the connection (and runs its close callbacks).
  void ReleaseConn(const std::string& address);
  // Removes and closes the connection now, whatever its count.
  base::Status CloseConn(const std::string& address);
  // CloseConn for a user that saw the connection fail; the result is dropped.
  void NotifyConnClosed(const std::string& address);
  // Removes the entry without closing it or calling back: the connection is the caller's.
  void DetachConn(const std::string& address);
  // `fn` runs (in registration order, with no lock held) when the pool closes the connection.
  void RegisterCloseCallback(const std::string& address, std::function<void()> fn);
  int GetRefCount(const std::string& address);

 private:
  struct Entry {
    base::ConnPtr conn;
    long refCount = 0;
    base::Mutex mu;
    std::vector<std::function<void()>> onClose GUARDED_BY(mu);
  };
  // Takes the entry out of the map (only `only` when given, and then only while its count
  // is still 0), runs its callbacks and closes its connection.
  base::Status closeEntry(const std::string& address, const std::shared_ptr<Entry>* only);

  base::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> pools_ GUARDED_BY(mu_);
  logger::Logger log_;
};

}  // namespace vendral::transport
