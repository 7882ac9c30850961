// libFuzzer entry for the configuration's text forms: the first input byte picks the YAML file
// reader or the JSON body reader (the rest is the text), a third choice duration text. A
// record that decodes must encode again and decode to the same record.
#include <cstdlib>
#include <string_view>

#include "p2p-vendral/config/codec.h"
#include "tests/fuzz/nesting.h"

using namespace vendral;
using namespace vendral::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (fuzz::NestedDeeperThan(text, 48)) return 0;
  switch (data[0] % 3) {
    case 0: {
      auto c = DecodeYAML(text);
      if (!c) return 0;
      auto y = EncodeYAML(*c);
      if (!y) return 0;  // text that is not UTF-8 has no YAML form
      auto again = DecodeYAML(*y);
      if (!again || !(*again == *c)) std::abort();
      break;
    }
    case 1: {
      auto c = DecodeJSON(text);
      if (!c) return 0;
      auto again = DecodeJSON(EncodeJSON(*c));
      if (!again || !(*again == *c)) std::abort();
      break;
    }
    case 2:
      (void)ParseDuration(text);
      break;
  }
  return 0;
}
