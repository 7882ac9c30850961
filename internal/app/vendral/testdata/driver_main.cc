// A program that runs one core daemon supervisor, as the client does, for the tests of what
// happens to the child when its supervising process dies: driver <exe> <logdir> <port> <pidfile>.
// Once the first launch succeeded it writes the child's pid into <pidfile> and prints "ready",
// then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "internal/app/vendral/manager.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: driver <exe> <logdir> <port> <pidfile>\n");
    return 2;
  }
  pellora::vendral::CoreLogger().SetLogDir(argv[2]);
  pellora::vendral::Manager m(argv[1], argv[2]);
  // A first launch that missed its readiness limit on a loaded machine is retried by the
  // supervisor: "ready" waits for a running child either way.
  (void)m.Start(std::atoi(argv[3]));
  while (!m.IsRunning() || m.ChildPid() == 0) ::usleep(10000);
  std::ofstream(argv[4]) << m.ChildPid() << "\n";
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
