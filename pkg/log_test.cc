/*
 * Checks the logger's text output against real files, using a fake clock and a set time zone so
 * that whole lines can be compared. FileLogger gives a test its own logger, file and clock, while
 * the process-wide loggers are touched only in the last test. Where the layout or the wholeness of
 * lines matters, Python's JSON reader goes over the same file as a second opinion.
 */
#include "pkg/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "pkg/rotating_writer.h"
#include "tests/support/files.h"
#include "tests/support/python.h"
#include "tests/support/scoped_tz.h"

namespace {
// Counts how often a Counted is turned into text, which shows whether a disabled call did any
// formatting.
int formatted = 0;
struct Counted {};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context& ctx) const {
    formatted++;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace pellora::pkg {
namespace {

using vendral::testsupport::ReadAll;
using vendral::testsupport::RunPython;
using vendral::testsupport::ScopedTZ;
using vendral::testsupport::TempDir;

// 2025-03-07 14:05:09 at UTC+08:00.
constexpr int64_t kSec = 1741327509;

base::WallTime At(int64_t sec, int64_t nanos) {
  return base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(std::chrono::seconds(sec) +
                                                                              std::chrono::nanoseconds(nanos)));
}

// A logger writing to a real file.
struct FileLogger {
  // The logger holds the address of `clock`, which is declared before `log` and so is destroyed
  // after it.
  explicit FileLogger(std::string prefix = "-") : log(std::move(prefix)) {
    fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    log.SetOutput(std::make_shared<FdWriter>(fd));
    log.SetClock(clock);
  }
  ~FileLogger() { ::close(fd); }
  std::string path() const { return dir / "out.log"; }
  std::string Text() const { return ReadAll(path()); }

  TempDir dir;
  // The 123450000 nanoseconds appear as ".12345" in the expected lines: trailing zeros are
  // dropped.
  base::FakeClock clock{At(kSec, 123450000)};
  Logger log;
  int fd = -1;
};

TEST(Logger, LinesAreJSONWithKeysInOrderAndMessagesQuoted) {
  ScopedTZ tz("Asia/Shanghai");
  FileLogger f;
  struct Case {
    std::string message;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"two\nlines", R"("two\nlines")"},
      {"say \"hi\" \\ tab\t", R"("say \"hi\" \\ tab\t")"},
      {"网络已连接", R"("网络已连接")"},
  };
  std::string want;
  for (const auto& c : cases) {
    // The next line takes this call's number as `__LINE__ - 1`, so the two must stay adjacent;
    // anything put between them makes the expected "line" value wrong.
    f.log.Infof("{}", c.message);
    int line = __LINE__ - 1;
    want += R"({"time":"2025-03-07T14:05:09.12345+08:00","level":"INFO","prefix":"-","file":"log_test.cc","line":")" +
            std::to_string(line) + R"(","message":)" + c.quoted + "}\n";
  }
  ASSERT_EQ(f.Text(), want);

  // Python's own JSON reader gets the messages back and sees the keys in this order.
  auto out = RunPython(
      "import json,sys\n"
      "for l in open(sys.argv[1], encoding='utf-8'):\n"
      "  o = json.loads(l)\n"
      "  print(','.join(o.keys()), repr(o['message']), o['line'].isdigit())\n",
      {f.path()});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "time,level,prefix,file,line,message 'plain' True\n"
            "time,level,prefix,file,line,message 'two\\nlines' True\n"
            "time,level,prefix,file,line,message 'say \"hi\" \\\\ tab\\t' True\n"
            "time,level,prefix,file,line,message '网络已连接' True");
}

TEST(Logger, OtherControlBytesAreWrittenAsHexEscapes) {
  ScopedTZ tz("Asia/Shanghai");
  FileLogger f;
  // A hex escape takes in every hex digit after it, so the space after \x07 is needed: without it
  // the "e" of "esc" would join the number. Byte 7 comes out as the short \a, the other two in
  // hex.
  f.log.Warnf("bell\x07 esc\x1b del\x7f");
  EXPECT_NE(f.Text().find(R"("level":"WARN")"), std::string::npos);
  EXPECT_NE(f.Text().find(R"("message":"bell\a esc\x1b del\x7f"})"), std::string::npos) << f.Text();
}

TEST(Logger, WritesOnlyLevelsAtOrAboveItsOwn) {
  struct Case {
    Level level;
    std::string want;
  };
  const Case cases[] = {
      {Level::Debug, "DEBUG INFO WARN ERROR "},
      {Level::Info, "INFO WARN ERROR "},
      {Level::Error, "ERROR "},
      {Level::Off, ""},
  };
  for (const auto& c : cases) {
    // A new logger and file for each case, so the text read back holds this level's lines only.
    FileLogger f;
    f.log.SetLevel(c.level);
    f.log.Debugf("d");
    f.log.Infof("i");
    f.log.Warnf("w");
    f.log.Errorf("e");
    f.log.Log(Level::Error, "e");
    std::string got;
    std::string text = f.Text();
    for (size_t p = 0; (p = text.find(R"("level":")", p)) != std::string::npos;) {
      // Steps over the 9 characters of the key and its opening quote, so `p` stands at the level's
      // name, which runs to the next quote.
      p += 9;
      got += text.substr(p, text.find('"', p) - p) + " ";
    }
    if (c.level == Level::Off) {
      EXPECT_EQ(text, "");
    }
    // Log() at ERROR adds one more ERROR where ERROR is enabled.
    std::string want = c.want;
    if (!want.empty()) want += "ERROR ";
    EXPECT_EQ(got, want) << LevelName(c.level);
  }
}

TEST(Logger, ADisabledLevelFormatsNothing) {
  FileLogger f;
  f.log.SetLevel(Level::Warn);
  // The counter is shared by the whole process, so it is reset before use.
  formatted = 0;
  f.log.Debugf("{}", Counted{});
  f.log.Infof("{}", Counted{});
  EXPECT_EQ(formatted, 0);
  f.log.Warnf("{}", Counted{});
  EXPECT_EQ(formatted, 1);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  // A clock that stands still gives the daily writer no change of day, so the one path read below
  // should hold every line.
  base::FakeClock clock(At(kSec, 0));
  Logger log("-");
  auto w = NewDailyRotatingWriter(dir.path(), "app.log", clock);
  ASSERT_TRUE(w.has_value());
  log.SetOutput(*w);
  {
    base::TaskGroup tasks;
    for (int t = 0; t < 8; t++) {
      tasks.Go([&, t] {
        // The padding makes each line over 300 bytes long, so that a write split between threads
        // would be likely to show.
        for (int i = 0; i < 200; i++) log.Infof("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    }
  }
  auto out = RunPython(
      "import json,sys\n"
      "seen = set()\n"
      "for l in open(sys.argv[1], encoding='utf-8'):\n"
      "  seen.add(' '.join(json.loads(l)['message'].split()[:4]))\n"
      "print(len(seen))\n",
      {(*w)->Path()});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "1600");
}

TEST(Logger, NamedLoggersAreProcessWideAndCarryTheirPrefix) {
  EXPECT_EQ(&NamedLogger("tamsel-cli"), &NamedLogger("tamsel-cli"));
  EXPECT_NE(&NamedLogger("tamsel-cli"), &NamedLogger("frpc-cli"));
  EXPECT_EQ(&AppLog(), &NamedLogger("-"));
  // This logger is shared, so the check holds only while no earlier test in the process has set
  // its level.
  EXPECT_EQ(AppLog().GetLevel(), Level::Info);

  ScopedTZ tz("UTC");
  // Builds a separate Logger with this prefix, so the one NamedLogger() returns keeps its output
  // and clock.
  FileLogger f("frpc-cli");
  f.log.Errorf("x={}", 3);
  EXPECT_NE(f.Text().find(R"("level":"ERROR","prefix":"frpc-cli","file":"log_test.cc")"), std::string::npos);
  EXPECT_NE(f.Text().find(R"("message":"x=3"})"), std::string::npos);
}

}  // namespace
}  // namespace pellora::pkg
