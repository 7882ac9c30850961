// The transport-address check behind relay.listen_addrs validation, kept in one place.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vendral::config::detail {

// Fails with the transport address parser's error when `address` is not a transport address.
base::Status CheckTransportAddress(std::string_view address);

}  // namespace vendral::config::detail
