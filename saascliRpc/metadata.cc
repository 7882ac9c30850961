/*
 * Turns the device's fields into gRPC metadata with one value per key, and adds them to a call's
 * context, which must happen before the call starts.
 */
#include "saascliRpc/metadata.h"

namespace saascli {

Metadata BuildMetadata(const MetadataFields& f) {
  return Metadata{
      {"node_id-bin", {f.nodeId}},
      {"arch-bin", {std::string(kArch)}},
      {"os-bin", {std::string(kPlatformOS)}},
      {"name-bin", {f.name}},
      {"version-bin", {f.version}},
      {"mac-bin", {f.mac}},
  };
}

void AttachMetadata(grpc::ClientContext& cc, const Metadata& md) {
  for (const auto& [key, values] : md)
    for (const auto& v : values) cc.AddMetadata(key, v);
}

}  // namespace saascli
