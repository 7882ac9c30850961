// libFuzzer entry for the encrypted framing of a link. The first input byte picks what the
// reading side gets: the raw bytes (headers and ciphertext as a peer may send them), or the
// frames a real writer seals from chunks of the input (each chunk a length byte and its
// bytes) followed by whatever input is left, so the reader also gets past authentication.
// The second byte sets the reader's buffer size. Reads yield at most the buffer and end with
// an error, never a fault.
#include <algorithm>
#include <cstdlib>

#include "shared/keys/keys.h"
#include "p2p-vendral/crypto/secure_conn.h"
#include "tests/fuzz/bytes_conn.h"

using namespace vendral;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sodium = crypto::InitSodium().has_value();
  if (!sodium) std::abort();
  if (size < 2) return 0;
  std::array<uint8_t, crypto::kSessionKeySize> key{};
  key.fill(0x5a);
  const bool sealed = data[0] & 1;
  const size_t readSize = size_t{data[1]} * 7 + 1;
  std::span<const uint8_t> in(data + 2, size - 2);

  std::vector<uint8_t> wire;
  if (!sealed) {
    wire.assign(in.begin(), in.end());
  } else {
    auto sink = std::make_shared<fuzz::BytesConn>(std::span<const uint8_t>{});
    auto w = crypto::WrapConn(sink, key, /*is_client=*/true);
    if (!w) std::abort();
    while (!in.empty()) {
      size_t n = std::min<size_t>(size_t{in[0]} * 64, in.size() - 1);
      if (n == 0) break;
      if (!(*w)->Write(in.subspan(1, n))) std::abort();
      in = in.subspan(1 + n);
    }
    wire = sink->Written();
    wire.insert(wire.end(), in.begin(), in.end());
  }
  auto src = std::make_shared<fuzz::BytesConn>(wire);
  auto r = crypto::WrapConn(src, key, /*is_client=*/false);
  if (!r) std::abort();
  std::vector<uint8_t> buf(readSize);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) break;
    if (*n > buf.size()) std::abort();
  }
  return 0;
}
