/*
 * Splits a comma-separated environment variable into server names, dropping blank entries but
 * keeping order and duplicates; the entries are not checked for a port.
 */
#include "shared/stun/servers.h"

#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace vendral::stun {

std::vector<std::string> EnvServers() {
  std::vector<std::string> out;
  const char* stun = std::getenv("VENDRAL_STUN_SERVERS");
  std::string_view rest = stun ? stun : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes all that remains.
    if (auto t = base::TrimSpace(rest.substr(0, comma)); !t.empty()) out.emplace_back(t);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

}  // namespace vendral::stun
