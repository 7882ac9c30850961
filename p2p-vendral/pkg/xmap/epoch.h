// Epoch-based reclamation for the concurrent map's lock-free readers.
//
// A reader marks its thread active (Guard) before it loads a published pointer and clears the
// mark when done. A writer that unlinks an object retires it instead of deleting it; the object
// is deleted once every thread that was active when it was retired has left its guard. Readers
// write only their own cache line, so lookups scale with the number of reader threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace vendral::xmap::detail {

class Epoch {
 public:
  // Marks the calling thread active for its lifetime; nests.
  class Guard {
   public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  };

  // Deletes `p` with `del` once no guard that could still see it remains.
  static void Retire(void* p, void (*del)(void*));

  // Deletes whatever can be deleted now (tests and shutdown).
  static void Collect();
};

}  // namespace vendral::xmap::detail
