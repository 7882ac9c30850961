// libFuzzer entry for the disk API's request handling: request lines, paths and query
// parameters, JSON bodies, Range headers and chunk bodies, read by the real disk server's
// routes in memory (fuzz_disk.h describes the input and what is checked).
#include "netdisk/fuzz_disk.h"
#include "tests/fuzz/nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static netdisk::fuzz::DiskUnderTest disk;
  // Nesting thousands deep is bounded in the JSON reader separately; left out here.
  if (vendral::fuzz::NestedDeeperThan(std::string_view(reinterpret_cast<const char*>(data), size), 48)) return 0;
  disk.Run(data, size, "");
  return 0;
}
