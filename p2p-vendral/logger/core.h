// Inside the logger: one entry on its way to the outputs, the outputs themselves and the
// two line layouts. Only the logger package and its tests include this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time_text.h"
#include "p2p-vendral/logger/logger.h"

namespace vendral::logger::detail {

// One entry that passed the level check. Views point into the caller's frame.
struct Entry {
  Level level = Level::Info;
  base::WallTime time;
  std::string_view name;
  std::string_view caller;  // "folder/file.cc:12"
  std::string_view message;
  const std::vector<Field>* context = nullptr;  // fields added with With, first
  const std::vector<Field>* fields = nullptr;   // fields of this call
  std::string_view stack;                      // empty unless a trace is attached
};

// One destination of entries: a writer with a layout, or the push client.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Entry& e) = 0;
  virtual void Sync() {}
};

// Outputs, layout and threshold of one Init. Immutable once published; loggers made from
// it keep it alive, and with it their files.
struct Core {
  Level threshold = Level::Info;
  std::vector<std::shared_ptr<Output>> outputs;
};

// Times are always written in the fixed zone UTC+08:00, whatever the machine's own zone, so
// lines from every node compare directly: "2006-01-02T15:04:05.5+08:00" where a time is a value
// of its own (callbacks), the two layouts below in the lines.
inline const base::TimeLayout kLogTime{.offset = std::chrono::hours(8)};
inline const base::TimeLayout kTextTime{.offset = std::chrono::hours(8), .dateTimeSep = ' '};

// "2006-01-02 15:04:05 +0800": UTC+08:00, the zone written out.
void AppendTextTime(std::string& out, base::WallTime t);
// "2006-01-02T15:04:05.000+0800".
void AppendJSONTime(std::string& out, base::WallTime t);

// `s` as a JSON string: quotes, backslash and control characters escaped, invalid UTF-8
// replaced by \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// "INFO", "WARN", ...
std::string_view UpperLevelName(Level l);

// The whole line, line feed included.
void EncodeText(std::string& out, const Entry& e);
void EncodeJSON(std::string& out, const Entry& e);

}  // namespace vendral::logger::detail
