// Counts the process's heap allocations by replacing the global operator new, so a benchmark can
// show that a path makes none per packet or frame. Include it in exactly one file of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// g++ cannot see that the replaced new and delete pair up (malloc and free) and warns where they
// are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

static std::atomic<uint64_t> g_allocs{0};

static void* CountedAlloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
