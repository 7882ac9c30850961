// libFuzzer entry for what the client reads out of the cloud's answers after they decoded: the
// first input byte picks
//   0: a pushed StreamResponse: its tunnel instance configs (made into the tunnel helper's
//      configuration and its JSON, with the folder and file names their certificates would be
//      fetched to) and its quick-access entries;
//   1: the JSON of a ResolveIPConflict reply; 2: the JSON of a HasDeviceTunnel reply;
//   3: the public-address service's answer; 4: a certificate URL and a proxy name as the
//      certificate download names its folder and file.
// Checked: a failure never carries an exception's text; a name for the file system is one plain
// segment (not empty, ".", ".." and without "/" or NUL); an address taken is an IP address.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "saascliRpc/client.h"
#include "saascliRpc/conflict.h"
#include "saascliRpc/frpc_certs.h"
#include "saascliRpc/instance_config.h"
#include "base/text.h"
#include "saascliRpc/log.h"
#include "tests/fuzz/nesting.h"

namespace {

void CheckSegment(const std::string& s) {
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\0') != std::string::npos)
    std::abort();
}

void CheckFailure(const base::Error& e) {
  if (e.What().find("json.exception") != std::string::npos) std::abort();
}

void Push(std::string_view in) {
  saascli::pb::StreamResponse resp;
  if (!resp.ParseFromArray(in.data(), static_cast<int>(in.size()))) return;
  for (const auto& cfg : resp.frpc_configs()) {
    auto c = saascli::toFRPCInstanceConfig(cfg);
    if (!c) {
      CheckFailure(c.error());
      continue;
    }
    (void)saascli::ToJSON(*c).dump();
    (void)saascli::Describe(*c);
    for (const auto& p : c->proxies) {
      CheckSegment(saascli::sanitizePathSegment(p.name));
      if (!p.plugin) continue;
      CheckSegment(saascli::fileNameFromURL(p.plugin->crtPath, "cert.crt"));
      CheckSegment(saascli::fileNameFromURL(p.plugin->keyPath, "cert.key"));
    }
  }
  for (const auto& q : resp.quick_access()) (void)q.ShortDebugString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Millions of refused configurations would each log a line.
  static const bool quiet = [] {
    saascli::FrpcLogger().SetLevel(pellora::pkg::Level::Off);
    saascli::CliLogger().SetLevel(pellora::pkg::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      Push(in);
      break;
    case 1: {
      if (vendral::fuzz::NestedDeeperThan(in, 48)) return 0;
      auto ip = saascli::newIPFromReply(in);
      if (!ip) CheckFailure(ip.error());
      else if (base::TrimSpace(*ip).empty()) std::abort();
      break;
    }
    case 2:
      if (vendral::fuzz::NestedDeeperThan(in, 48)) return 0;
      (void)saascli::deviceTunnelStatusFromReply(in);
      break;
    case 3:
      if (auto ip = saascli::publicIPFromReply(in); ip && !ip->empty() && !base::IP::Parse(*ip)) std::abort();
      break;
    case 4: {
      const size_t cut = in.find('\n');
      CheckSegment(saascli::fileNameFromURL(in.substr(0, cut), "cert.crt"));
      if (cut != std::string_view::npos) CheckSegment(saascli::sanitizePathSegment(in.substr(cut + 1)));
      break;
    }
  }
  return 0;
}
