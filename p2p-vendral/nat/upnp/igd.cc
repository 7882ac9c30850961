/*
 * Turns a search answer into control URLs and sends SOAP actions to them. LookupServices compares
 * the location with the answering address, fetches it and passes the body to ParseServices, which
 * walks the device tree and holds each matching control URL to the same address. SoapCall is the
 * second half: it posts to the URL it is given and does no address check itself, so the check
 * belongs before it. Nothing is stored between calls.
 */
#include "p2p-vendral/nat/upnp/igd.h"

#include <algorithm>
#include <pugixml.hpp>
#include <sstream>

#include "base/escape.h"
#include "base/ip.h"
#include "base/text.h"

namespace vendral::upnp {

// Both sides must be literal addresses: a host name does not parse and is refused, so no name is
// looked up here. Unmap lets an IPv4-mapped IPv6 address equal its plain IPv4 form. The port is
// not compared, so a device may serve control on another port.
base::Status CheckDeviceURL(const URL& u, std::string_view from) {
  auto ip = base::IP::Parse(u.host);
  if (!ip || ip->Unmap().IsLoopback() || ip->Unmap().IsUnspecified())
    return base::Fail(fmt::format("refusing device URL {}: host is not the answering device", base::Quote(u.String())));
  auto src = base::IP::Parse(from);
  if (!src || !(ip->Unmap() == src->Unmap()))
    return base::Fail(fmt::format("refusing device URL {}: host is not the answering device", base::Quote(u.String())));
  return base::Ok();
}

namespace {

// Real gateways nest their devices three or four deep; a description from any host on the LAN
// could nest them 24,000 deep within the size cap.
constexpr size_t kMaxDeviceDepth = 16;

// The matching services of `top` and the devices below it, in document order, walked without
// recursion. False when devices nest deeper than kMaxDeviceDepth: such a document counts as
// one without the service.
bool CollectServices(const pugi::xml_node& top, const URL& base, std::string_view type, std::vector<ServiceInfo>& out,
                     std::string_view allowed_host, std::optional<base::Error>& refused) {
  std::vector<std::pair<pugi::xml_node, size_t>> pending = {{top, 1}};  // device, its depth
  while (!pending.empty()) {
    auto [device, depth] = pending.back();
    pending.pop_back();
    for (auto svc : device.child("serviceList").children("service")) {
      if (std::string_view(svc.child_value("serviceType")) != type) continue;
      auto u = ResolveURL(base, base::TrimSpace(svc.child_value("controlURL")));
      if (!u) continue;
      if (auto ok = CheckDeviceURL(*u, allowed_host); !ok) {
        // The last refusal is kept as the reason to report, and the walk goes on, so one foreign
        // control URL does not cost the others.
        refused = ok.error();
        continue;
      }
      out.push_back({std::string(type), *u});
    }
    const size_t before = pending.size();
    for (auto child : device.child("deviceList").children("device")) {
      // top counts as depth 1, so a device at depth 16 is still searched but a child below it ends
      // the walk.
      if (depth + 1 > kMaxDeviceDepth) return false;
      pending.emplace_back(child, depth + 1);
    }
    // The stack pops from its end: children A, B, C are turned to C, B, A so that A and all below
    // it come out before B.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(before), pending.end());  // first child next
  }
  return true;
}

}  // namespace

base::Result<std::vector<ServiceInfo>> ParseServices(std::string_view xml, const URL& location,
                                                     std::string_view service_type, std::string_view allowed_host) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size());
  if (!res) return base::Fail(fmt::format("parse device description: {}", res.description()));
  auto root = doc.child("root");
  if (!root) return base::Fail("parse device description: no root element");
  URL base = location;
  // URLBase is not checked by itself. Relative control URLs take its host and are then refused one
  // by one if that is not the answering device.
  if (std::string_view ub = base::TrimSpace(root.child_value("URLBase")); !ub.empty()) {
    auto u = ParseURL(ub);
    if (!u) return base::Fail(u.error());
    base = *u;
  }
  std::vector<ServiceInfo> out;
  std::optional<base::Error> refused;
  // Services from the upper levels may already be in out when the walk gives up. Both results are
  // dropped, so the caller gets the plain "no services" error.
  if (!CollectServices(root.child("device"), base, service_type, out, allowed_host, refused)) {
    out.clear();
    refused.reset();
  }
  if (out.empty() && refused) return base::Fail(*refused);
  if (out.empty()) return base::Fail(fmt::format("no services of type {} found", service_type));
  return out;
}

base::Result<std::vector<ServiceInfo>> LookupServices(const base::Context& ctx, const DiscoResponse& answer,
                                                      std::string_view service_type) {
  auto loc = ParseURL(answer.Location);
  if (!loc) return base::Fail(loc.error());
  // This comes before the fetch, so no description request goes to a host other than the one that
  // answered.
  if (auto ok = CheckDeviceURL(*loc, answer.From); !ok) return base::Fail(ok.error());
  auto resp = HttpDo(ctx, "GET", *loc, {}, {}, kRequestTimeout);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200)
    return base::Fail(fmt::format("fetch device description {}: HTTP status {}", base::Quote(answer.Location), resp->status));
  return ParseServices(resp->body, *loc, service_type, answer.From);
}

namespace {

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives an empty node when nothing matches; pugixml lets calls on an empty node run and return
// nothing, which the chained lookups in SoapCall count on.
pugi::xml_node ChildByLocalName(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  return {};
}

}  // namespace

base::Result<std::map<std::string, std::string>> SoapCall(
    const base::Context& ctx, const URL& control, std::string_view service_type, std::string_view action,
    const std::vector<std::pair<std::string, std::string>>& args) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  // Only the service type and the argument values are escaped; the action and argument names go in
  // as they are and must be valid XML names.
  body += fmt::format("<u:{} xmlns:u=\"{}\">", action, base::XmlEscape(service_type));
  for (const auto& [k, v] : args) body += fmt::format("<{}>{}</{}>", k, base::XmlEscape(v), k);
  body += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
  std::map<std::string, std::string> headers = {
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", fmt::format("\"{}#{}\"", service_type, action)},
  };
  auto resp = HttpDo(ctx, "POST", control, headers, body, kRequestTimeout);
  if (!resp) return base::Fail(resp.error());

  // The body is read before the status is judged, because a SOAP fault comes with HTTP 500 and its
  // code would otherwise be lost.
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(resp->body.data(), resp->body.size());
  pugi::xml_node envelope = parsed ? ChildByLocalName(doc, "Envelope") : pugi::xml_node();
  pugi::xml_node sbody = envelope ? ChildByLocalName(envelope, "Body") : pugi::xml_node();
  if (auto fault = sbody ? ChildByLocalName(sbody, "Fault") : pugi::xml_node()) {
    std::ostringstream detail;
    for (auto c : ChildByLocalName(fault, "detail").children()) c.print(detail, "", pugi::format_raw);
    return base::Fail(fmt::format("SOAP fault. Code: {} | Explanation: {} | Detail: {}",
                                  base::TrimSpace(ChildByLocalName(fault, "faultcode").child_value()),
                                  base::TrimSpace(ChildByLocalName(fault, "faultstring").child_value()), detail.str()));
  }
  if (resp->status != 200) return base::Fail(fmt::format("SOAP action {}: HTTP status {}", action, resp->status));
  if (!sbody) return base::Fail(fmt::format("SOAP action {}: malformed response", action));
  std::map<std::string, std::string> out;
  auto reply = ChildByLocalName(sbody, std::string(action) + "Response");
  // A missing response element gives an empty map, not an error, and of two equal names the later
  // one wins.
  for (auto c : reply.children())
    if (c.type() == pugi::node_element) out[c.name()] = c.child_value();
  return out;
}

}  // namespace vendral::upnp
