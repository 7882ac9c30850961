// The call metadata: one value per lower-case key. Keys ending in "-bin" are gRPC binary
// metadata (the runtime sends their values base64-encoded).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/client_context.h>

namespace saascli {

using Metadata = std::map<std::string, std::vector<std::string>>;

// The platform text sent as "os-bin": the device schema's name for this build's platform.
inline constexpr std::string_view kPlatformOS = "linux";
inline constexpr std::string_view kArch = "amd64";

struct MetadataFields {
  std::string nodeId;
  std::string name;
  std::string version;
  std::string mac;
};

Metadata BuildMetadata(const MetadataFields& f);

// Adds every key's values to the call as its outgoing metadata.
void AttachMetadata(grpc::ClientContext& cc, const Metadata& md);

}  // namespace saascli
