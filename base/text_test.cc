/*
 * Table tests for text formatting, host:port handling, errors, the JSON depth check, XML escaping
 * and hex decoding. Most walk a table of inputs with the exact text or verdict wanted, so a change
 * of one character in the output fails a row. Several of them stream the input into the failure
 * message to show which row broke. The error test has no table: it builds one chain of wrapped
 * errors and questions it.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/escape.h"
#include "base/json_nesting.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Below a second the largest fitting unit is used, with a fraction: 1100ns is "1.1µs". From a
// minute up the smaller units stay even at zero, so 120s is "2m0s", and a fraction goes on the
// seconds: 5400s + 1ms is "1h30m0.001s".
TEST(Text, DurationTextMatchesTheSystemsFormat) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},        {999ns, "999ns"},     {850us, "850µs"},
      {1100ns, "1.1µs"},    {100ms, "100ms"},    {1500ms, "1.5s"},     {10s, "10s"},
      {120s, "2m0s"},       {3600s, "1h0m0s"},   {5400s + 1ms, "1h30m0.001s"},
      {-3ms, "-3ms"},       {2h + 3min + 4s, "2h3m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(Text, QuoteEscapesLikeTheSystem) {
  struct Case {
    // A std::string because one row holds a NUL byte: built with its length of 2, it keeps the
    // 0x7f that a C string would lose.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xff", R"("\xff")"},
      {"héllo", R"("héllo")"},
      {"\u0085", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // Null marks a row that must split; otherwise it is the full message wanted, and host and port
    // are null and not read.
    const char* err;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":9000", "", "9000", nullptr},
      {"example.com:http", "example.com", "http", nullptr},
      {"1.2.3.4", nullptr, nullptr, "address 1.2.3.4: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      // ASSERT, not EXPECT, so that the test stops here before the lines below read a value that
      // is not there.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      // The round trip: "::1" and "443" must join to "[::1]:443" again, brackets included. A row
      // that splits must therefore be written the way JoinHostPort writes it.
      EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
    }
  }
}

TEST(Error, WrapPrintsContextAndKeepsTheCause) {
  Error sentinel("boom");
  // Each wrap puts its context in front, so the message reads from the outermost context to the
  // cause.
  Error wrapped = Wrapf(Wrap(sentinel, "inner"), "outer {}", 1);
  EXPECT_EQ(wrapped.Message(), "outer 1: inner: boom");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("boom")));  // identity, not text
  EXPECT_EQ(fmt::format("{}", wrapped), "outer 1: inner: boom");
  EXPECT_EQ(FromErrno(ECONNREFUSED).Message(), "connection refused");
  // The errno must survive wrapping, so that callers can test for it without parsing the message.
  EXPECT_EQ(Wrap(FromErrno(ECONNREFUSED), "x").Errno(), ECONNREFUSED);
}

// The limit is the deepest level still allowed: 64 open brackets pass at 64 and 65 fail. Only
// depth is judged, not whether brackets are balanced, so those 64 pass though none is closed.
TEST(JSONNesting, CheckCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"", 0, true},
      {"[]", 0, false},
      {"[[]]", 2, true},
      {"[[[]]]", 2, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[1]}})", 2, false},
      {R"({"a":"[[[[[[","b":"\"[[["})", 1, true},  // brackets inside strings, an escaped quote
      {"]]]]][[", 2, true},                          // closers without openers never go below zero
      {std::string(65, '['), 64, false},
      {std::string(64, '['), 64, true},
  };
  for (const auto& c : cases) {
    auto st = CheckJSONNesting(c.text, c.limit);
    EXPECT_EQ(st.has_value(), c.ok) << c.text << " limit " << c.limit;
    if (!st) {
      // The message names the limit, not the depth found: "[[[]]]" at limit 2 gives "json: nesting
      // deeper than 2 levels".
      EXPECT_EQ(st.error().Message(), fmt::format("json: nesting deeper than {} levels", c.limit));
    }
  }
}

// One escape for every XML body the system writes (S3 replies, UPnP requests): a control
// character a caller put in a value reaches the other end as itself, not folded or refused.
TEST(XmlEscape, EntitiesAndControlCharacters) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
      {"tab\tcr\rlf\n", "tab&#9;cr&#13;lf&#10;"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // UTF-8 as it is
  };
  for (const auto& c : cases) EXPECT_EQ(XmlEscape(c.in), c.want) << c.in;
}

// Keys, S3 continuation tokens, ETags and upload digests all decode through this one.
TEST(HexDecode, PairsOfEitherCaseOrNothing) {
  const struct {
    std::string_view in;
    // Refusal is nullopt, kept apart from decoded bytes, which may be anything: "00ff7Fa0" gives
    // four bytes starting with NUL, hence the explicit length in that row.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"00ff7Fa0", std::string("\x00\xff\x7f\xa0", 4)},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},
      {"+f", std::nullopt},   // no sign, as a number parser would take
      {"0x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
