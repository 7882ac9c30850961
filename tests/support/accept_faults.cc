#include "tests/support/accept_faults.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> g_errno{0}, g_left{0};

// True, with errno set, when this call is one of the failures handed out.
bool Failing() {
  int left = g_left.load();
  while (left > 0 && !g_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left <= 0) return false;
  errno = g_errno.load();
  return true;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace vendral::testsupport {

void FailAccepts(int err, int count) {
  g_errno = err;
  g_left = count;
}

int AcceptFailuresLeft() { return g_left.load(); }

}  // namespace vendral::testsupport

// The sanitizers' own stand-ins are called where they are linked in, so that they still see
// the socket; otherwise the C library's.
extern "C" int __interceptor_accept(int, sockaddr*, socklen_t*) __attribute__((weak));
extern "C" int __interceptor_accept4(int, sockaddr*, socklen_t*, int) __attribute__((weak));

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (Failing()) return -1;
  if (__interceptor_accept != nullptr) return __interceptor_accept(fd, addr, len);
  static const auto real = Next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  return real(fd, addr, len);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (Failing()) return -1;
  if (__interceptor_accept4 != nullptr) return __interceptor_accept4(fd, addr, len, flags);
  static const auto real = Next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  return real(fd, addr, len, flags);
}
