// The message types that have validators, by theme. The lists drive both the compile-time check
// of Validate/ValidateAll and which nested messages a validator descends into.
#pragma once

#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "tamselcloud/api/schema.h"

namespace tamselcloud::api::validation {

// Carries types alone and no data, so membership is settled by the compiler and descriptors are
// fetched on request.
template <class... M>
struct MessageList {
  // The fold compares T with each entry by exact type: a const-qualified T gives false, and so
  // does an empty list.
  template <class T>
  static constexpr bool kHolds = (std::is_same_v<T, M> || ...);
  // Appends in list order and keeps what `out` already has, which lets several lists fill one
  // vector. Each M must be a generated message class, since descriptor() is called on the type
  // itself.
  static void AppendDescriptors(std::vector<const google::protobuf::Descriptor*>& out) {
    (out.push_back(M::descriptor()), ...);
  }
};

// Networks, joining and membership.
using NetworkMessages =
    MessageList<peerv1::Network, peerv1::GetNetworksRequest, peerv1::GetNetworksResponse,
                peerv1::GetNodeNetworksRequest, peerv1::GetNodeNetworksResponse,
                peerv1::GetNetworkByIdentifierRequest, peerv1::GetNetworkByIdentifierResponse,
                peerv1::GetNetworkByUUIDRequest, peerv1::GetNetworkByUUIDResponse,
                peerv1::JoinNetworkRequest, peerv1::JoinNetworkResponse,
                peerv1::JoinNodeNetworkRequest, peerv1::JoinNodeNetworkResponse,
                peerv1::UpdateStatusRequest, peerv1::UpdateStatusResponse,
                peerv1::UpdateMemberP2PIDRequest, peerv1::UpdateMemberP2PIDResponse,
                peerv1::UpdateNodeMemberP2PIDRequest, peerv1::UpdateNodeMemberP2PIDResponse>;

// The control stream (none of the push contents has a validator).
using StreamMessages = MessageList<peerv1::StreamRequest, peerv1::StreamResponse>;

// Network map and members.
using MemberMessages =
    MessageList<peerv1::OnlineMember, peerv1::NodeOnlineMember, peerv1::RouteMember,
                peerv1::GetOnlineRoutesMemberRequest, peerv1::GetOnlineRoutesMemberResponse>;

// Node login and records.
using LoginMessages =
    MessageList<peerv1::LoginRequest, peerv1::LoginResponse, peerv1::LogoutRequest,
                peerv1::LogoutResponse, peerv1::HeartbeatRequest, peerv1::HeartbeatResponse,
                peerv1::GetLoginRecordRequest, peerv1::GetLoginRecordResponse, peerv1::LoginRecord,
                peerv1::GetRequest, peerv1::GetResponse, peerv1::UpdateNameRequest,
                peerv1::UpdateNameResponse, peerv1::UpdateVersionRequest,
                peerv1::UpdateVersionResponse>;

// Every tag message (the tag schema has no rules).
using TagMessages = MessageList<tagv1::CreateRequest, tagv1::CreateResponse, tagv1::DeleteRequest,
                                tagv1::DeleteResponse, tagv1::ListRequest, tagv1::ListResponse,
                                tagv1::BaseTag, tagv1::BindMemberRequest, tagv1::BindMemberResponse,
                                tagv1::UnBindMemberRequest, tagv1::UnBindMemberResponse>;

// Serves the requires clauses of Validate and ValidateAll: for an unlisted type this is false and
// the call finds no overload. A new theme list has to be added both here and in
// ValidatedDescriptors. Added here alone, Validate would compile for its types and pass every
// message, because the walk looks types up at run time.
template <class M>
inline constexpr bool kHasValidator =
    NetworkMessages::kHolds<M> || StreamMessages::kHolds<M> || MemberMessages::kHolds<M> ||
    LoginMessages::kHolds<M> || TagMessages::kHolds<M>;

// The run-time side of the same lists. Duplicates are kept: a type entered twice appears twice
// here, while the set that ValidatedTypes builds from it holds it once.
inline std::vector<const google::protobuf::Descriptor*> ValidatedDescriptors() {
  std::vector<const google::protobuf::Descriptor*> out;
  NetworkMessages::AppendDescriptors(out);
  StreamMessages::AppendDescriptors(out);
  MemberMessages::AppendDescriptors(out);
  LoginMessages::AppendDescriptors(out);
  TagMessages::AppendDescriptors(out);
  return out;
}

}  // namespace tamselcloud::api::validation
