/*
 * Renders enumeration values and protobuf messages as log text through descriptors and TextFormat,
 * keeping no state between calls.
 */
#include "tamselcloud/api/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

namespace tamselcloud::api {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  // A null descriptor and an unnamed number both end in the decimal form.
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

std::string MessageText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Without this the printer writes non-ASCII text as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(message, &out);
  // Single-line mode ends every field with a blank, the last one included.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace tamselcloud::api
