// The two text forms of a configuration record: the YAML file and the JSON body of a
// daemon-create request. Both use the key names of the record; see docs/config.md.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_nesting.h"
#include "p2p-vendral/config/config.h"

namespace vendral::config {

// One YAML document in block style, four-space indentation, keys in record order, empty lists
// and maps as [] and {}, node_id left out when empty, text quoted only where YAML needs it,
// durations as duration text ("0s", "2h0m0s"). Fails only on text that is not valid UTF-8.
base::Result<std::string> EncodeYAML(const Config& cfg);

// Decodes a YAML document into an all-zero record. Unknown keys are ignored and missing keys
// keep the zero value; a key given twice in one mapping, a value of the wrong kind and a
// duration that is not duration text (a bare number included) are refused.
base::Result<Config> DecodeYAML(std::string_view text);

// Decodes a JSON body over `into` (normally NewConfig()): keys matched without regard to
// case, unknown keys ignored, the last of repeated keys wins, sections merged key by key,
// lists replaced whole, null leaves a value as it is (and empties a list or map), durations
// are integers of nanoseconds. `into` is unchanged on failure.
base::Status DecodeJSONInto(std::string_view body, Config& into);
// DecodeJSONInto over NewConfig().
base::Result<Config> DecodeJSON(std::string_view body);

// The deepest nesting of arrays and objects (or YAML collections) the decoders here and the
// control API accept; a configuration record nests five levels.
inline constexpr size_t kMaxNesting = 64;

// base::CheckJSONNesting with the decoders' own limit: run before a parser that recurses
// once per level gets outside text.
inline base::Status CheckJSONNesting(std::string_view text, size_t limit = kMaxNesting) {
  return base::CheckJSONNesting(text, limit);
}

// The record as a JSON object with the same keys (durations as integers of nanoseconds).
std::string EncodeJSON(const Config& cfg);

// Duration text as the system writes it: an optional sign and one or more decimal numbers each
// followed by a unit of ns, us (or µs), ms, s, m, h; "0" alone is zero. Errors read
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` and
// `time: unknown unit "<unit>" in duration "<text>"`.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vendral::config
