// A stand-in child for the supervisor's tests: listens on 127.0.0.1 at `--port` and prints
// known lines. What else it does comes from the words in the file "<its path>.mode", so a
// test sets it up without arguments the supervisor would not pass:
//   no-listen        never listens
//   ignore-term      ignores SIGTERM
//   exit-after-ms=N  exits with status 3 after N ms
//   fork-child       starts a child that sleeps, to make a process tree
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i++)
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
  std::set<std::string> words;
  long exit_after_ms = -1;
  {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::ifstream f(std::string(self, n > 0 ? static_cast<size_t>(n) : 0) + ".mode");
    for (std::string w; f >> w;) {
      if (w.rfind("exit-after-ms=", 0) == 0) exit_after_ms = std::atol(w.c_str() + 14);
      words.insert(w);
    }
  }
  std::printf("standin: started port=%d\n", port);
  std::fflush(stdout);
  if (words.contains("ignore-term")) ::signal(SIGTERM, SIG_IGN);
  if (words.contains("fork-child") && ::fork() == 0) {
    for (;;) ::pause();
  }
  if (!words.contains("no-listen")) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) {
      std::printf("standin: cannot listen on %d\n", port);
      return 1;
    }
    std::printf("standin: listening on %d\n", port);
    std::fflush(stdout);
  }
  if (exit_after_ms >= 0) {
    ::usleep(static_cast<useconds_t>(exit_after_ms * 1000));
    std::printf("standin: exiting\n");
    return 3;
  }
  for (;;) ::pause();
}
