// Device descriptions and SOAP control of a gateway's port-mapping services.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "p2p-vendral/nat/upnp/http.h"
#include "p2p-vendral/nat/upnp/ssdp.h"

namespace vendral::upnp {

// Every description fetch and SOAP call is bounded: one silent device must not block the node.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(5);

struct ServiceInfo {
  std::string ServiceType;
  URL ControlURL;
};

// Every service of `service_type` in the description at the answer's location, control URLs
// resolved against the description's base. The location and each control URL must be on the
// host the answer came from, and not a loopback address.
base::Result<std::vector<ServiceInfo>> LookupServices(const base::Context& ctx, const DiscoResponse& answer,
                                                      std::string_view service_type);

// The same from an already fetched description (exposed for tests).
base::Result<std::vector<ServiceInfo>> ParseServices(std::string_view xml, const URL& location,
                                                     std::string_view service_type, std::string_view allowed_host);

// One SOAP 1.1 action; the output arguments by exact element name. A fault fails with text
// that carries the fault code, its string and the raw detail (the UPnP error code and
// description are searched there).
base::Result<std::map<std::string, std::string>> SoapCall(
    const base::Context& ctx, const URL& control, std::string_view service_type, std::string_view action,
    const std::vector<std::pair<std::string, std::string>>& args);

// Checks that a URL may be used for a device whose answer came from `from`.
base::Status CheckDeviceURL(const URL& u, std::string_view from);

}  // namespace vendral::upnp
