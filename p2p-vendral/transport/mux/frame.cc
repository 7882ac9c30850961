/*
 * Turns a header into its 12 wire bytes and back; neither direction checks a value, and the buffer
 * must span kHeaderSize bytes.
 */
#include "p2p-vendral/transport/mux/frame.h"

#include "base/endian.h"

namespace vendral::transport::mux {

void Header::Encode(uint8_t* out) const {
  out[0] = version;
  out[1] = type;
  base::PutU16(out + 2, flags);
  base::PutU32(out + 4, stream_id);
  base::PutU32(out + 8, length);
}

Header Header::Decode(const uint8_t* in) {
  return Header{in[0], in[1], base::GetU16(in + 2), base::GetU32(in + 4), base::GetU32(in + 8)};
}

}  // namespace vendral::transport::mux
