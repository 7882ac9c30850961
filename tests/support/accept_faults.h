// accept as a test program sees it, with errors a test hands out before the real call. The
// kernel's accept errors (an aborted connection, a process or system out of descriptors) cannot
// be brought about on loopback without upsetting the test program itself: the sanitizers open
// descriptors of their own to read /proc. A program that calls FailAccepts links the stand-ins
// of accept and accept4; until then they are the real ones.
#pragma once

namespace vendral::testsupport {

// The next `count` calls of accept or accept4, in any thread, fail with `err`; 0 stops it.
void FailAccepts(int err, int count);
// How many of those failures are still to come.
int AcceptFailuresLeft();

}  // namespace vendral::testsupport
