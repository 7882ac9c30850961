// Text forms of cloud messages and enumeration values, as the client's log lines show them.
#pragma once

#include <string>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace tamselcloud::api {

// The value's name, or its decimal number when the enumeration has no name for it ("42"): the
// service's enumerations are open, and protobuf's own _Name gives an empty text there.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

template <class E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The message in the protobuf text format on one line (`EventType: EVENT_TYPE_NETWORK msg: "x"`),
// texts in UTF-8 as they are; an empty message gives an empty text.
std::string MessageText(const google::protobuf::Message& message);

}  // namespace tamselcloud::api
