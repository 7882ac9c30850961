#include "tamselcloud/api/rules.h"

#include <cstdint>
#include <map>

#include <google/protobuf/descriptor.h>

namespace tamselcloud::api::validation {
namespace {

using RuleCheck = std::optional<std::string> (*)(const google::protobuf::Message&,
                                                 const google::protobuf::FieldDescriptor&);

// Texts must hold at least N code points.
template <std::size_t N>
std::optional<std::string> MinRunes(const google::protobuf::Message& message,
                                    const google::protobuf::FieldDescriptor& field) {
  std::string scratch;
  const std::string& value = message.GetReflection()->GetStringReference(message, &field, &scratch);
  if (RuneCount(value) >= N) return std::nullopt;
  return "value length must be at least " + std::to_string(N) + " runes";
}

// Rules by the field's full name. The validators carry only this one; the service's other
// annotated rules (UpdateMemberIPRequest, the device schema) are checked by the service alone.
const std::map<std::string, RuleCheck, std::less<>>& Rules() {
  static const std::map<std::string, RuleCheck, std::less<>> rules = {
      {"peer.service.v1.LoginRequest.version", &MinRunes<3>},
  };
  return rules;
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t SequenceLength(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  const auto b1 = static_cast<std::uint8_t>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::optional<std::string> CheckFieldRule(const google::protobuf::Message& message,
                                          const google::protobuf::FieldDescriptor& field) {
  const auto& rules = Rules();
  auto it = rules.find(field.full_name());
  if (it == rules.end()) return std::nullopt;
  return it->second(message, field);
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const std::size_t len = SequenceLength(text);
    text.remove_prefix(len == 0 ? 1 : len);
    ++count;
  }
  return count;
}

std::string MemberName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' && i == 0) {
      out.push_back('X');
    } else if (c == '_' && i + 1 < name.size() && IsLower(name[i + 1])) {
      // dropped; the next letter starts a word
    } else if (IsDigit(c)) {
      out.push_back(c);
    } else {
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      while (i + 1 < name.size() && IsLower(name[i + 1])) out.push_back(name[++i]);
    }
  }
  return out;
}

}  // namespace tamselcloud::api::validation
