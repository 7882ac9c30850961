// libFuzzer entry for the disk's S3 face: routing below the mount, query parameters, the XML
// bodies of multi-object delete and multipart completion, aws-chunked bodies with their
// signatures and trailers, digests and Range, read by the real disk server in memory. The
// request target follows the mount prefix "/s3" (fuzz_disk.h describes the input and what is
// checked).
#include "netdisk/fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static netdisk::fuzz::DiskUnderTest disk;
  disk.Run(data, size, "/s3");
  return 0;
}
