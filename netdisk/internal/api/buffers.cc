#include "netdisk/internal/api/buffers.h"

#include <vector>

#include "base/mutex.h"

namespace netdisk::api {
namespace {

// Enough for the transfers a member runs side by side (a few download workers, an upload);
// more free buffers than this would only hold memory after a burst.
constexpr size_t kKeepFree = 8;

struct Pool {
  base::Mutex mu;
  std::vector<std::unique_ptr<char[]>> free GUARDED_BY(mu);
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: replies may still end during exit
  return *p;
}

}  // namespace

Buffer Buffer::Take() {
  {
    auto& p = pool();
    base::MutexLock lk(p.mu);
    if (!p.free.empty()) {
      auto b = std::move(p.free.back());
      p.free.pop_back();
      return Buffer(std::move(b));
    }
  }
  return Buffer(std::make_unique_for_overwrite<char[]>(kSize));
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    GiveBack();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

Buffer::~Buffer() { GiveBack(); }

void Buffer::GiveBack() {
  if (!bytes_) return;
  auto& p = pool();
  std::unique_ptr<char[]> drop;
  base::MutexLock lk(p.mu);
  if (p.free.size() < kKeepFree) {
    p.free.push_back(std::move(bytes_));
  } else {
    drop = std::move(bytes_);  // freed after the lock is let go
  }
}

}  // namespace netdisk::api
