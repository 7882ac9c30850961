// netdisk_transfer upload|download BASE LOCAL REMOTE [--chunk-size N]
// Runs one transfer with the network-disk transfer client; progress goes to stdout as
// "progress DONE TOTAL" lines, so tests and benchmarks can follow it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netdisk/client/transfer.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<netdisk::client::Option> opts;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--chunk-size" && i + 1 < args.size()) {
      char* end = nullptr;
      long long n = std::strtoll(args[++i].c_str(), &end, 10);
      if (!end || *end || n <= 0) {
        std::fprintf(stderr, "netdisk_transfer: bad --chunk-size %s\n", args[i].c_str());
        return 2;
      }
      opts.push_back(netdisk::client::WithChunkSize(n));
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 4 || (pos[0] != "upload" && pos[0] != "download")) {
    std::fprintf(stderr, "usage: netdisk_transfer upload|download BASE LOCAL REMOTE [--chunk-size N]\n");
    return 2;
  }
  auto report = [](int64_t done, int64_t total) {
    std::printf("progress %lld %lld\n", static_cast<long long>(done), static_cast<long long>(total));
    std::fflush(stdout);
  };
  auto st = pos[0] == "upload" ? netdisk::client::UploadFile(pos[1], pos[2], pos[3], report, opts)
                               : netdisk::client::DownloadFile(pos[1], pos[3], pos[2], report, opts);
  if (!st) {
    std::fprintf(stderr, "netdisk_transfer: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
