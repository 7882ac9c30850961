// The double's small model: networks, members, bind codes and the replies built from them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <nlohmann/json.hpp>

#include <set>

#include "base/ip.h"
#include "base/mutex.h"
#include "tests/tools/cloud_double/impl.h"

namespace clouddouble {

namespace {

// The `n`-th host address of an IPv4 subnet, written with the subnet's prefix length.
std::string HostOf(const std::string& subnet, uint32_t n) {
  // Text that is not an IPv4 prefix gives "", which JoinNetwork takes as "no address yet" the next
  // time the node joins.
  auto p = base::IPPrefix::Parse(subnet);
  if (!p || !p->Addr().Is4()) return "";
  const base::IPPrefix net = p->Masked();
  auto b = net.Addr().Bytes();
  uint32_t v = (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) + n;
  return base::IP::V4(v >> 24, v >> 16, v >> 8, v).String() + "/" + std::to_string(p->Bits());
}

// The members as the network map and the membership pushes give them, by node id.
void MembersOf(const NetworkState& n, google::protobuf::Map<std::string, pb::OnlineMember>* out) {
  // Offline members are listed too, with their status; `away` is not passed on.
  for (const auto& [id, m] : n.members) {
    pb::OnlineMember om;
    om.set_p2p_id(m.p2pId);
    om.set_ip(m.ip);
    om.set_name(m.name);
    om.set_version(m.version);
    om.set_arch(m.arch);
    om.set_os(m.os);
    om.set_node_id(m.nodeId);
    om.set_endpoint(m.endpoint);
    om.set_status(m.status);
    (*out)[id] = om;
  }
}

}  // namespace

// Unary refuses a procedure that is not in this table unless a canned reply is set for it, so a
// new branch in Model needs an entry here as well. The types need not carry the procedure's name:
// HasDeviceTunnel takes a GetNetworksRequest and answers with a StreamResponse.
const std::map<std::string, Types>& ProcedureTypes() {
  static const std::map<std::string, Types> m = {
      {"JoinNetwork", {"peer.service.v1.JoinNetworkRequest", "peer.service.v1.JoinNetworkResponse"}},
      {"GetNetworks", {"peer.service.v1.GetNetworksRequest", "peer.service.v1.GetNetworksResponse"}},
      {"UpdateMemberP2PID", {"peer.service.v1.UpdateMemberP2PIDRequest", "peer.service.v1.UpdateMemberP2PIDResponse"}},
      {"UpdateName", {"peer.service.v1.UpdateNameRequest", "peer.service.v1.UpdateNameResponse"}},
      {"UpdateVersion", {"peer.service.v1.UpdateVersionRequest", "peer.service.v1.UpdateVersionResponse"}},
      {"UpdateStatus", {"peer.service.v1.UpdateStatusRequest", "peer.service.v1.UpdateStatusResponse"}},
      {"UpdateMemberEndpoint",
       {"peer.service.v1.UpdateMemberEndpointRequest", "peer.service.v1.UpdateMemberEndpointResponse"}},
      {"GetNetworkMap", {"peer.service.v1.GetNetworkMapRequest", "peer.service.v1.GetNetworkMapResponse"}},
      {"BindDevice", {"peer.service.v1.BindDeviceRequest", "peer.service.v1.BindDeviceResponse"}},
      {"GetQuickAccessList",
       {"peer.service.v1.GetQuickAccessListRequest", "peer.service.v1.GetQuickAccessListResponse"}},
      {"UnbindDevice", {"device.service.v1.UnbindDeviceRequest", "device.service.v1.UnbindDeviceResponse"}},
      {"GetNetworkByIdentifier",
       {"peer.service.v1.GetNetworkByIdentifierRequest", "peer.service.v1.GetNetworkByIdentifierResponse"}},
      {"ReportLog", {"peer.service.v1.StreamResponse", "peer.service.v1.LogoutResponse"}},
      {"HasDeviceTunnel", {"peer.service.v1.GetNetworksRequest", "peer.service.v1.StreamResponse"}},
      {"ResolveIPConflict", {"peer.service.v1.StreamResponse", "peer.service.v1.StreamResponse"}},
  };
  return m;
}

// The lookup takes the full name, package included. The prototype belongs to the factory; New()
// makes a separate, empty message that the caller owns.
std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& typeName) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (!desc) return nullptr;
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  return proto ? std::unique_ptr<google::protobuf::Message>(proto->New()) : nullptr;
}

// Tries the answers in a fixed order: a canned reply, then UNIMPLEMENTED for an unknown name, then
// the model. A canned reply returns before Model runs, so such a call changes no network and
// pushes nothing.
std::pair<grpc::Status, std::string> CloudDouble::Impl::Unary(const std::string& procedure, const std::string& nodeId,
                                                              const std::multimap<std::string, std::string>& md,
                                                              const std::string& req) {
  {
    // The lock ends with this block because Model and PushMembership each take `mu` themselves.
    base::MutexLock lk(mu);
    if (auto r = replies.find(procedure); r != replies.end()) return {grpc::Status::OK, r->second};
  }
  if (!ProcedureTypes().contains(procedure))
    return {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + procedure + " not implemented"), ""};
  auto answer = Model(procedure, nodeId, md, req);
  // What changes who is in a network, or how to reach a member, is told to the members.
  static const std::set<std::string> kMembership = {"JoinNetwork", "UpdateStatus", "UpdateMemberP2PID",
                                                    "UpdateMemberEndpoint"};
  // Runs after Model has stored the change, so the push carries the new state. It covers all of
  // the node's networks, not just the one the request named.
  if (answer.first.ok() && kMembership.contains(procedure)) PushMembership(nodeId);
  return answer;
}

// Holds `mu` from here to the return, so each request sees and changes the networks as one step.
// It sends nothing itself; Unary does that once the lock is free.
std::pair<grpc::Status, std::string> CloudDouble::Impl::Model(const std::string& procedure, const std::string& nodeId,
                                                              const std::multimap<std::string, std::string>& md,
                                                              const std::string& req) {
  using grpc::Status;
  using grpc::StatusCode;
  base::MutexLock lk(mu);
  // The map is keyed by uuid, so an id needs a scan. The pointer is for use under this lock.
  auto networkById = [&](int64_t id) -> NetworkState* {
    mu.AssertHeld();  // called only below, under the lock taken above
    for (auto& [uuid, n] : networks)
      if (n.seed.id == id) return &n;
    return nullptr;
  };
  if (procedure == "JoinNetwork") {
    pb::JoinNetworkRequest in;
    in.ParseFromString(req);
    auto it = networks.find(in.uuid());
    if (it == networks.end()) return {Status(StatusCode::NOT_FOUND, "network not found"), ""};
    auto& n = it->second;
    // Creates the member on a first join. A node that joins again keeps its record, and with it
    // its p2pId and endpoint.
    auto& m = n.members[nodeId];
    if (m.ip.empty()) m.ip = HostOf(n.seed.subnet, n.nextHost++);
    m.nodeId = nodeId;
    m.status = "online";
    m.away = false;
    // gRPC carries keys ending in "-bin" as binary, so a name may hold non-ASCII bytes. A missing
    // key gives "", which overwrites what an earlier join stored.
    m.name = First(md, "name-bin");
    m.version = First(md, "version-bin");
    m.os = First(md, "os-bin");
    m.arch = First(md, "arch-bin");
    pb::JoinNetworkResponse out;
    out.set_ip(m.ip);
    out.set_network_id(n.seed.id);
    out.set_status(n.seed.status);
    out.set_name(n.seed.name);
    // One counter serves all networks, and joining again takes a new number too.
    out.set_log_record_id(++logRecord);
    for (const auto& r : n.seed.relays) out.add_relays(r);
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "GetNetworkByIdentifier") {
    pb::GetNetworkByIdentifierRequest in;
    in.ParseFromString(req);
    // Goes through the networks in uuid order; if two share an identifier, the first one answers.
    for (const auto& [uuid, n] : networks) {
      if (n.seed.identifier != in.identifier()) continue;
      pb::GetNetworkByIdentifierResponse out;
      out.set_uuid(uuid);
      out.set_name(n.seed.name);
      return {Status::OK, out.SerializeAsString()};
    }
    return {Status(StatusCode::NOT_FOUND, "network not found"), ""};
  }
  if (procedure == "GetNetworks") {
    pb::GetNetworksResponse out;
    // Lists all networks, whether or not the caller is a member.
    for (const auto& [uuid, n] : networks) {
      auto* w = out.add_networks();
      w->set_id(n.seed.id);
      w->set_identifier(n.seed.identifier);
      w->set_name(n.seed.name);
      w->set_status(n.seed.status);
    }
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "UpdateMemberP2PID" || procedure == "UpdateMemberEndpoint") {
    int64_t id;
    std::string value;
    if (procedure == "UpdateMemberP2PID") {
      pb::UpdateMemberP2PIDRequest in;
      in.ParseFromString(req);
      id = in.network_id();
      value = in.p2p_id();
    } else {
      pb::UpdateMemberEndpointRequest in;
      in.ParseFromString(req);
      id = in.network_id();
      value = in.endpoint();
    }
    auto* n = networkById(id);
    // Checked before the operator[] below, which would otherwise create a member that never
    // joined.
    if (!n || !n->members.contains(nodeId)) return {Status(StatusCode::NOT_FOUND, "member not found"), ""};
    (procedure == "UpdateMemberP2PID" ? n->members[nodeId].p2pId : n->members[nodeId].endpoint) = value;
    // No bytes are a valid reply: they parse as a message with all fields at their defaults.
    return {Status::OK, ""};
  }
  if (procedure == "UpdateStatus") {
    pb::UpdateStatusRequest in;
    in.ParseFromString(req);
    auto it = networks.find(in.uuid());
    // An unknown network or a node that is not a member changes nothing, and the answer is still
    // OK.
    if (it != networks.end() && it->second.members.contains(nodeId)) {
      // Status 2 means offline, and any other value counts as online.
      it->second.members[nodeId].status = static_cast<int>(in.status()) == 2 ? "offline" : "online";
      // The node has now spoken for itself. If it reported offline, SessionBegan finds `away`
      // false and does not bring it back when a stream opens.
      it->second.members[nodeId].away = false;
    }
    return {Status::OK, ""};
  }
  if (procedure == "UpdateName" || procedure == "UpdateVersion") {
    std::string value;
    if (procedure == "UpdateName") {
      pb::UpdateNameRequest in;
      in.ParseFromString(req);
      value = in.name();
    } else {
      pb::UpdateVersionRequest in;
      in.ParseFromString(req);
      value = in.version();
    }
    // The value belongs to the node, so it is written in each network that has it as a member.
    // Unary pushes nothing for these two procedures; the others see the change in their next map
    // or push.
    for (auto& [uuid, n] : networks)
      if (auto m = n.members.find(nodeId); m != n.members.end())
        (procedure == "UpdateName" ? m->second.name : m->second.version) = value;
    return {Status::OK, ""};
  }
  if (procedure == "GetNetworkMap") {
    pb::GetNetworkMapRequest in;
    in.ParseFromString(req);
    auto* n = networkById(in.network_id());
    if (!n) return {Status(StatusCode::NOT_FOUND, "network not found"), ""};
    pb::GetNetworkMapResponse out;
    MembersOf(*n, out.mutable_members());
    for (const auto& r : n->seed.relays) out.add_relays(r);
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "BindDevice") {
    pb::BindDeviceRequest in;
    in.ParseFromString(req);
    // The code is looked up and not removed, so it can be used again.
    auto it = bindCodes.find(in.bind_code());
    if (it == bindCodes.end()) return {Status(StatusCode::INVALID_ARGUMENT, "bind code not found"), ""};
    pb::BindDeviceResponse out;
    out.set_id(it->second);
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "GetQuickAccessList") {
    pb::GetQuickAccessListResponse out;
    for (const auto& q : quickAccess) *out.add_list() = q;
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "HasDeviceTunnel") {
    pb::StreamResponse out;
    out.set_msg(deviceTunnelJSON);
    return {Status::OK, out.SerializeAsString()};
  }
  if (procedure == "ResolveIPConflict") {
    pb::StreamResponse in;
    in.ParseFromString(req);
    auto j = nlohmann::json::parse(in.msg(), nullptr, false);
    std::string uid = j.is_object() ? j.value("network_uid", "") : "";
    std::string next;
    // Queued addresses are handed out first, front to back; counting on in the subnet comes after
    // the queue is empty.
    if (!conflictAddrs.empty()) {
      next = conflictAddrs.front();
      conflictAddrs.pop_front();
    } else if (auto it = networks.find(uid); it != networks.end()) {
      next = HostOf(it->second.seed.subnet, it->second.nextHost++);
      if (auto m = it->second.members.find(nodeId); m != it->second.members.end()) m->second.ip = next;
    }
    pb::StreamResponse out;
    // With an empty queue and an unknown network, new_ip is "" and the status is still OK.
    out.set_msg(nlohmann::json{{"new_ip", next}}.dump());
    return {Status::OK, out.SerializeAsString()};
  }
  // UnbindDevice, ReportLog: success is all that counts.
  return {Status::OK, ""};
}

// Builds the full list rather than a difference, so it includes the receiver itself and the
// offline members.
pb::StreamResponse CloudDouble::Impl::NetworkPushLocked(const NetworkState& n) const {
  pb::StreamResponse push;
  push.set_eventtype(pb::EVENT_TYPE_NETWORK);
  auto* cmd = push.mutable_network_config_command();
  MembersOf(n, cmd->mutable_members());
  for (const auto& r : n.seed.relays) cmd->add_relays(r);
  return push;
}

// The push is built once and copied for each member, offline ones included. It appends to `out`,
// so one list can gather several networks.
void CloudDouble::Impl::NetworkPushesLocked(const NetworkState& n, Pushes& out) const {
  auto push = NetworkPushLocked(n);
  for (const auto& [id, m] : n.members) out.emplace_back(id, push);
}

int CloudDouble::Impl::Send(const Pushes& pushes) {
  int pushed = 0;
  for (const auto& [id, push] : pushes) pushed += Push(id, push);
  return pushed;
}

// Collects under the lock and sends after it. A node in two networks, with three and two members,
// gives five pushes; a member of both gets one for each network.
int CloudDouble::Impl::PushMembership(const std::string& nodeId) {
  Pushes out;
  {
    base::MutexLock lk(mu);
    if (!memberPushes) return 0;
    for (const auto& [uuid, n] : networks)
      if (n.members.contains(nodeId)) NetworkPushesLocked(n, out);
  }
  return Send(out);
}

base::Result<std::pair<std::string, int>> CloudDouble::Impl::AddMember(const std::string& uuid, Member m) {
  Pushes out;
  {
    base::MutexLock lk(mu);
    auto it = networks.find(uuid);
    if (it == networks.end()) return std::unexpected(base::Error("network not found: " + uuid));
    // Both checks come before the address is chosen, so a refused member uses up no host number.
    if (m.nodeId.empty()) return std::unexpected(base::Error("a member needs a node_id"));
    auto& n = it->second;
    if (m.ip.empty()) m.ip = HostOf(n.seed.subnet, n.nextHost++);
    // Replaces the whole record, unlike JoinNetwork: a p2pId, endpoint or address missing from `m`
    // is not taken over from the old one.
    n.members[m.nodeId] = m;
    // Does not look at memberPushes, unlike PushMembership: adding a member this way tells the
    // members in either case.
    NetworkPushesLocked(n, out);
  }
  return std::pair{m.ip, Send(out)};
}

void CloudDouble::Impl::SessionEnded(const std::string& nodeId) {
  Pushes out;
  {
    base::MutexLock lk(mu);
    // Stopping ends the streams as well. Without this check those endings would mark members
    // offline before main.cc takes MembersJSON, which it does after Stop.
    if (stopping) return;
    for (auto& [uuid, n] : networks) {
      auto m = n.members.find(nodeId);
      // A member that is already offline is passed over, so one that reported offline itself keeps
      // `away` false and stays offline later.
      if (m == n.members.end() || m->second.status != "online") continue;
      m->second.status = "offline";
      m->second.away = true;
      if (memberPushes) NetworkPushesLocked(n, out);
    }
  }
  Send(out);
}

void CloudDouble::Impl::SessionBegan(const std::string& nodeId) {
  Pushes out;
  {
    base::MutexLock lk(mu);
    for (auto& [uuid, n] : networks) {
      auto m = n.members.find(nodeId);
      // Picks out the members that SessionEnded set aside. For a node with no such record the list
      // stays empty and Send does nothing.
      if (m == n.members.end() || !m->second.away) continue;
      m->second.status = "online";
      m->second.away = false;
      if (memberPushes) NetworkPushesLocked(n, out);
    }
  }
  Send(out);
}

std::optional<pb::StreamResponse> CloudDouble::Impl::NetworkPushFor(int64_t networkId, const std::string& nodeId) {
  base::MutexLock lk(mu);
  // Id 0 stands for no network here, so it is never matched against the seeds.
  if (!memberPushes || networkId == 0) return std::nullopt;
  for (const auto& [uuid, n] : networks)
    if (n.seed.id == networkId && n.members.contains(nodeId)) return NetworkPushLocked(n);
  return std::nullopt;
}

}  // namespace clouddouble
