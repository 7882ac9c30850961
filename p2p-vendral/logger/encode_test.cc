/*
 * Pins down both line layouts and the helpers they are built from by comparing exact output,
 * mostly through tables of cases. One fixed instant with a fraction finer than a millisecond
 * serves each check that involves time, so the expected lines can be spelled out in full. Where
 * the output is JSON, a separate parser also judges it, which guards against an expectation that
 * is itself malformed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "p2p-vendral/logger/core.h"

namespace vendral::logger::detail {
namespace {

// 2023-11-14T22:13:20.045600Z, which is 2023-11-15 06:13:20 in UTC+08:00.
const base::WallTime kTime = base::WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::microseconds(45600);

TEST(Encode, TimesAreInTheFixedPlusEightZone) {
  std::string text, json;
  AppendTextTime(text, kTime);
  AppendJSONTime(json, kTime);
  EXPECT_EQ(text, "2023-11-15 06:13:20 +0800");
  EXPECT_EQ(json, "2023-11-15T06:13:20.045+0800");

  // The same 45600 microseconds appear here as .0456, with trailing zeros dropped, while the JSON
  // line above cuts them to the three digits .045.
  EXPECT_EQ(base::RFC3339Nano(kTime, kLogTime), "2023-11-15T06:13:20.0456+08:00");
}

// The JSON layout and the callbacks name a level in lower case, the text layout in upper case;
// a value outside the enumeration reads as info in both.
TEST(Encode, LevelNamesInBothCases) {
  struct Case {
    Level l;
    std::string_view lower, upper;
  };
  // The last two values fall on either side of the name table, 42 past its end and -7 before its
  // start, so both bounds of the lookup are exercised.
  for (const Case& tc : {Case{Level::Debug, "debug", "DEBUG"}, Case{Level::Info, "info", "INFO"},
                         Case{Level::Warn, "warn", "WARN"}, Case{Level::Error, "error", "ERROR"},
                         Case{Level::DPanic, "dpanic", "DPANIC"}, Case{Level::Panic, "panic", "PANIC"},
                         Case{Level::Fatal, "fatal", "FATAL"}, Case{static_cast<Level>(42), "info", "INFO"},
                         Case{static_cast<Level>(-7), "info", "INFO"}}) {
    EXPECT_EQ(LevelName(tc.l), tc.lower);
    EXPECT_EQ(UpperLevelName(tc.l), tc.upper);
  }
}

TEST(Encode, JSONStringsEscapeControlsAndReplaceBadUTF8) {
  struct Case {
    std::string_view in, want;
  };
  // The control-character case passes its length because a view made from the bare literal would
  // stop at the NUL. In the bad sequences each rejected byte gets its own replacement: C0 AF fails
  // first as overlong, then AF fails as a stray continuation byte, giving two; the surrogate ED A0
  // 80 gives three.
  for (const Case& tc : {
           Case{"plain", R"("plain")"},
           Case{"q\"b\\", R"("q\"b\\")"},
           Case{"a\nb\rc\td", R"("a\nb\rc\td")"},
           Case{std::string_view("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
           Case{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
           Case{"bad\xFF end", R"("bad\ufffd end")"},
           Case{"cut\xC3", R"("cut\ufffd")"},
           Case{"overlong\xC0\xAF", R"("overlong\ufffd\ufffd")"},
           Case{"surrogate\xED\xA0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
       }) {
    std::string out;
    AppendJSONString(out, tc.in);
    EXPECT_EQ(out, tc.want);
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
  }
}

TEST(Encode, TextAndJSONLayouts) {
  std::vector<Field> ctx{F("node", "n1")};
  std::vector<Field> fields{F("peer", "a\"b"), F("n", 3), F("ok", true)};
  std::vector<Field> none;
  struct Case {
    std::string name;
    Level level;
    std::string_view logger;
    const std::vector<Field>* ctx;
    const std::vector<Field>* fields;
    std::string_view stack;
    std::string text, json;
  };
  // Together the cases cover each optional part, present and absent: name, context, fields and
  // stack. The trace shows the layouts' main difference: text puts it on raw lines of its own
  // after the entry, JSON keeps it inside one line with the line feed escaped.
  const std::vector<Case> cases = {
      {"plain", Level::Info, "conn", &none, &none, "",
       "2023-11-15 06:13:20 +0800    INFO    conn    connection/manager.cc:42    hello world\n",
       R"({"level":"info","timestamp":"2023-11-15T06:13:20.045+0800","logger":"conn","caller":"connection/manager.cc:42","msg":"hello world"})"
       "\n"},
      {"no name", Level::Warn, "", &none, &none, "",
       "2023-11-15 06:13:20 +0800    WARN    connection/manager.cc:42    hello world\n",
       R"({"level":"warn","timestamp":"2023-11-15T06:13:20.045+0800","caller":"connection/manager.cc:42","msg":"hello world"})"
       "\n"},
      {"fields", Level::Debug, "provider.http", &ctx, &fields, "",
       "2023-11-15 06:13:20 +0800    DEBUG    provider.http    connection/manager.cc:42    hello world    "
       R"({"node": "n1", "peer": "a\"b", "n": 3, "ok": true})"
       "\n",
       R"({"level":"debug","timestamp":"2023-11-15T06:13:20.045+0800","logger":"provider.http","caller":"connection/manager.cc:42","msg":"hello world","node":"n1","peer":"a\"b","n":3,"ok":true})"
       "\n"},
      {"stack", Level::Fatal, "ctrl", &none, &fields, "frame1\nframe2",
       "2023-11-15 06:13:20 +0800    FATAL    ctrl    connection/manager.cc:42    hello world    "
       R"({"peer": "a\"b", "n": 3, "ok": true})"
       "\nframe1\nframe2\n",
       R"({"level":"fatal","timestamp":"2023-11-15T06:13:20.045+0800","logger":"ctrl","caller":"connection/manager.cc:42","msg":"hello world","peer":"a\"b","n":3,"ok":true,"stacktrace":"frame1\nframe2"})"
       "\n"},
  };
  for (const auto& tc : cases) {
    // The entry only borrows from `tc` and the literals, which outlive both encoder calls.
    Entry e{tc.level, kTime, tc.logger, "connection/manager.cc:42", "hello world", tc.ctx, tc.fields, tc.stack};
    std::string text, json;
    EncodeText(text, e);
    EncodeJSON(json, e);
    EXPECT_EQ(text, tc.text) << tc.name;
    EXPECT_EQ(json, tc.json) << tc.name;
    // The ordered variant is needed to see which key was written first; the plain json type sorts
    // its keys, so "caller" would come out in front. Parsing also throws on a malformed line,
    // failing the test.
    auto parsed = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(parsed.begin().key(), "level") << tc.name;
  }
}

TEST(Encode, FieldValuesAreJSON) {
  struct Case {
    Field f;
    std::string want;
  };
  // The largest uint64_t would print as -1 if it passed through a signed type. NaN and infinity
  // have no JSON number form, so they are expected as quoted strings.
  for (const Case& tc : {Case{F("s", "a\"b\n"), R"("a\"b\n")"}, Case{F("i", -3), "-3"}, Case{F("u", uint64_t{18446744073709551615u}), "18446744073709551615"},
                         Case{F("d", 1.5), "1.5"}, Case{F("nan", std::nan("")), R"("NaN")"},
                         Case{F("inf", -HUGE_VAL), R"("-Inf")"}, Case{F("b", false), "false"}}) {
    EXPECT_EQ(tc.f.json, tc.want) << tc.f.key;
    // AppendFields copies this text into the line unchanged, so a value that is not valid JSON by
    // itself would break the whole line.
    EXPECT_TRUE(nlohmann::json::accept(tc.f.json)) << tc.f.key;
  }
}

}  // namespace
}  // namespace vendral::logger::detail
