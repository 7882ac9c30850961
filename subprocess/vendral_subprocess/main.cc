// Entry point of the core daemon. The control API and the daemon registry are not built
// yet: the program checks its command line, logs what it would serve and exits.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "p2p-vendral/logger/logger.h"

int main(int argc, char** argv) {
  int port = 8080;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    std::string_view v;
    if (a == "--port" || a == "-port") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: %s\n", argv[i]);
        return 2;
      }
      v = argv[++i];
    } else if (a.starts_with("--port=") || a.starts_with("-port=")) {
      v = a.substr(a.find('=') + 1);
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", argv[i]);
      return 2;
    }
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec != std::errc() || p != v.data() + v.size() || port < 1 || port > 65535) {
      std::fprintf(stderr, "invalid port: %.*s\n", static_cast<int>(v.size()), v.data());
      return 2;
    }
  }
  auto log = vendral::logger::NewLogger("v2adiza");
  log.Infof("Core daemon built without its control API yet: port={}", port);
  return 0;
}
