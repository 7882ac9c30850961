// Sends a signal to one process, by a pid a test has read from the system under test. Header-only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cerrno>

namespace vendral::testsupport {

// Signals the one process `pid`; false, with nothing sent, when `pid` names no single process.
// kill(2) takes 0 for the caller's whole process group and -1 for every process it may signal:
// a "child's pid" read while there was no child (a supervisor's answer between two runs of it)
// once took down the whole test run around the test, ctest and make included.
inline bool SignalOne(pid_t pid, int sig) {
  if (pid <= 0) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid, sig) == 0;
}

}  // namespace vendral::testsupport
