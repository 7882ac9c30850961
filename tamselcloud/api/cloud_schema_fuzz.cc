// libFuzzer target for the decoding of what the cloud pushes and answers: a StreamResponse (the
// control stream) and a GetNetworkMapResponse (the polled network map). Input that decodes is
// encoded again; decoding that encoding and encoding once more must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "peer/service/v1/peer.pb.h"

namespace {

std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&coded)) __builtin_trap();
  }
  return out;
}

template <class M>
void RoundTrip(const uint8_t* data, size_t size) {
  M first;
  if (!first.ParseFromArray(data, static_cast<int>(size))) return;
  const std::string once = Encode(first);
  M second;
  if (!second.ParseFromString(once)) __builtin_trap();
  if (Encode(second) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<peer::service::v1::StreamResponse>(data, size);
  RoundTrip<peer::service::v1::GetNetworkMapResponse>(data, size);
  return 0;
}
