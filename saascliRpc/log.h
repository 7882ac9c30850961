// The package's two named loggers of the client's levelled logger: "tamsel-cli" for the session
// and "frpc-cli" for the tunnel configuration. Both exist from first use; the cloud session
// set-up decides their level and output.
#pragma once

#include "pkg/log.h"

namespace saascli {

inline pellora::pkg::Logger& CliLogger() { return pellora::pkg::NamedLogger("tamsel-cli"); }
inline pellora::pkg::Logger& FrpcLogger() { return pellora::pkg::NamedLogger("frpc-cli"); }

}  // namespace saascli
