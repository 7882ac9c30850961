#include "saascliRpc/mac.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/ip.h"
#include "base/net.h"
#include "base/text.h"
#include "shared/netif/netif.h"

namespace saascli {
namespace {

std::string FormatMac(const unsigned char* b, int len) {
  if (len <= 0 || std::all_of(b, b + len, [](unsigned char c) { return c == 0; })) return "";
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

std::string HardwareAddrForIP(std::string_view ip) {
  auto parsed = base::IP::Parse(ip);
  if (!parsed) return "";
  const base::IP want = parsed->Unmap();
  auto entries = vendral::netif::Entries();
  if (!entries) return "";
  // Hardware addresses are in link records of the same name, listed apart from the IP ones.
  std::map<std::string, std::string> macs;
  std::string owner;
  bool found = false;
  for (const auto& e : *entries) {
    if (!e.hardwareAddr.empty()) {
      macs[e.name] = FormatMac(e.hardwareAddr.data(), static_cast<int>(e.hardwareAddr.size()));
      continue;
    }
    if (found || !e.IsAddress()) continue;
    if (e.ip.Unmap() == want) {
      owner = e.name;
      found = true;
    }
  }
  if (!found) return "";
  auto it = macs.find(owner);
  return it == macs.end() ? "" : it->second;
}

std::string MacForAddress(const base::Context& ctx, std::string_view address, base::Duration timeout) {
  auto conn = base::DialTCP(ctx, address, timeout);
  if (!conn) return "";
  std::string local = (*conn)->LocalAddr();
  (void)(*conn)->Close();
  // The text before the first ":" (an IPv6 local address therefore gives no match, as before).
  auto ip = local.substr(0, local.find(':'));
  return HardwareAddrForIP(ip);
}

}  // namespace saascli
