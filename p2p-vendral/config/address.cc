/*
 * Accepts or refuses an address by the scheme before its first "://", which must be tcp, ws, wss
 * or kcp.
 */
#include "p2p-vendral/config/address.h"

#include <string>

#include "base/text.h"

namespace vendral::config::detail {

// TODO(core02b): call addr::ParseAddress once p2p-vendral/pkg/addr is in the tree.
base::Status CheckTransportAddress(std::string_view address) {
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return base::Fail(base::Errorf("invalid address format: {}", address));
  std::string scheme = base::ToLower(address.substr(0, sep));
  if (scheme != "tcp" && scheme != "ws" && scheme != "wss" && scheme != "kcp")
    return base::Fail(base::Errorf("unsupported protocol: {}", scheme));
  return base::Ok();
}

}  // namespace vendral::config::detail
