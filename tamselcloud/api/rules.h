// The field rules that validators check, and the member spelling their violations use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace tamselcloud::api::validation {

// The reason `field` of `message` breaks its rule, or nothing when it keeps it (or has none).
std::optional<std::string> CheckFieldRule(const google::protobuf::Message& message,
                                          const google::protobuf::FieldDescriptor& field);

// Code points in UTF-8 text; a byte that does not begin a valid sequence counts as one.
std::size_t RuneCount(std::string_view text);

// A field's name as the service's record member spells it: underscores dropped, the first
// letter and each letter after an underscore or a digit capitalised, the rest kept
// ("p2p_id" -> "P2PId", "routeCIDR" -> "RouteCIDR", "nodeOnlineMembers" -> "NodeOnlineMembers").
std::string MemberName(std::string_view field_name);

}  // namespace tamselcloud::api::validation
