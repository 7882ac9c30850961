// libFuzzer entry for what a gateway (or any host on the LAN) sends the UPnP client. The first
// input byte picks: an SSDP search answer, whose LOCATION is then parsed as the client would
// fetch it; or a device description, searched for WAN connection services with the control
// URLs resolved against the answering host. Either fails cleanly or yields URLs on that host.
#include <cstdlib>
#include <string_view>

#include "p2p-vendral/nat/upnp/igd.h"
#include "p2p-vendral/nat/upnp/ssdp.h"

using namespace vendral::upnp;

namespace {

// Deep <deviceList> nesting is bounded in the description walk separately (a stack limit for
// documents nested thousands deep); inputs that only probe that are left out here.
bool TooDeep(std::string_view s) {
  size_t n = 0;
  for (size_t p = s.find("<deviceList"); p != std::string_view::npos; p = s.find("<deviceList", p + 1)) {
    if (++n > 64) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    auto r = ParseDiscoResponse(text);
    if (!r) return 0;
    if (r->Location.empty() || r->USN.empty()) std::abort();
    (void)ParseURL(r->Location);
    return 0;
  }
  if (TooDeep(text)) return 0;
  static const URL location = *ParseURL("http://192.168.1.1:5000/rootDesc.xml");
  for (std::string_view type : {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    auto s = ParseServices(text, location, type, "192.168.1.1");
    if (!s) continue;
    for (const auto& svc : *s) {
      if (svc.ControlURL.host != "192.168.1.1") std::abort();
    }
  }
  return 0;
}
