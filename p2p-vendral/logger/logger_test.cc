/*
 * Exercises the process-wide logger from the outside: a test builds a Config, calls Init or
 * InitFromLogConfig, logs through NewLogger, and reads the result back from a file, a caught
 * standard output or a callback sink. Init replaces state shared by the whole process, so a logger
 * has to be made after the Init whose settings it should carry. Most checks compare exact text,
 * which makes column order, spacing and error wording part of what is pinned down here. The
 * concurrent tests hold threads at known points to show which calls may overlap and which must
 * wait.
 */
#include "p2p-vendral/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "p2p-vendral/logger/logger_test_util.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace vendral::logger {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;

// getline drops the newline and yields nothing after a final one, so "a\nb\n" gives two elements
// and an empty file gives none. The size can therefore be compared directly with the number of
// entries expected.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Every test builds the process-wide logger it needs and leaves the hooks cleared.
class LoggerTest : public testing::LoggerFixture {
 protected:
  // Starts from DefaultConfig, so the threshold is info unless a test changes it. `name` may
  // contain folders, which Init has to create below the fixture's temporary folder.
  Config FileConfig(const std::string& name, std::string format = "") {
    Config c = DefaultConfig();
    c.Outputs = {"file"};
    c.FilePath = (dir_ / name).string();
    c.Format = std::move(format);
    return c;
  }
};

TEST_F(LoggerTest, TextAndJSONLinesOnEveryOutput) {
  // Columns are separated by four spaces and the caller is cut to its last folder and file. The
  // field given to With (k) comes before the one given to the call (n).
  const std::regex text_line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0800    INFO    conn    logger/logger_test\.cc:\d+    hello 7 peer=abc    \{"k": "v", "n": 2\})");
  const std::regex json_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+0800)");

  // Text on a file and on standard output at once (standard output caught in a file).
  Config c = FileConfig("text.log", "console");
  // The blanks and capitals are deliberate input: output names are matched trimmed and in any
  // case.
  c.Outputs = {"file", " STDOUT "};
  c.Color = true;  // never colours: level names stay plain
  ASSERT_TRUE(Init(&c));
  std::string caught = (dir_ / "stdout.txt").string();
  // Init has already run when descriptor 1 is redirected, so the line reaches stdout.txt only if
  // the logger writes to whatever descriptor 1 is at that moment. The original is put back before
  // the checks, so that gtest's own report does not land in the caught file.
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(::dup2(fd, STDOUT_FILENO), 0);
  ::close(fd);
  auto log = NewLogger("connection").With({F("k", "v")});
  log.Infow(fmt::format("hello {} peer={}", 7, "abc"), {F("n", 2)});
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  for (const auto& path : {dir_ / "text.log", fs::path(caught)}) {
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_TRUE(std::regex_match(lines[0], text_line)) << lines[0];
  }

  // JSON, selected by a format in capitals with a trailing blank.
  c = FileConfig("json.log", "JSON ");
  ASSERT_TRUE(Init(&c));
  auto jl = NewLogger("provider.http");
  // The message ends in a newline, yet the file must hold just two lines for two entries: JSON
  // escapes the newline inside "msg", and parsing gives it back unchanged.
  jl.Warnf("got \"{}\"\n", "x");
  NewLogger("").Infof("nameless");
  auto lines = Lines(ReadFile(dir_ / "json.log"));
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps the keys in the order they were written; plain nlohmann::json would sort
  // them and hide a change of order.
  auto j = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "timestamp", "logger", "caller", "msg"}));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["logger"], "provider.http");
  EXPECT_EQ(j["msg"], "got \"x\"\n");
  EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(), json_time)) << j["timestamp"];
  EXPECT_TRUE(j["caller"].get<std::string>().starts_with("logger/logger_test.cc:"));
  // A logger without a name leaves the "logger" key out instead of writing it empty.
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("logger"));
}

// Found by fuzzing: a relay service destroyed at process exit logged "stopped" from a static
// destructor after the exiting thread's line buffer was gone (a use after free under ASan).
// A thread's own exit runs the same destructors in the same order.
TEST_F(LoggerTest, LinesWrittenAfterTheThreadsBufferIsGoneStayWhole) {
  Config c = FileConfig("exit.log");
  ASSERT_TRUE(Init(&c));
  struct LogsWhenDestroyed {
    Logger log = NewLogger("relay");
    ~LogsWhenDestroyed() { log.Infof("stopped {}", 2); }
  };
  std::thread([] {
    // Made before the logger's buffer, so destroyed after it.
    thread_local LogsWhenDestroyed late;
    late.log.Infof("started {}", 1);
  }).join();
  // join() returns after the thread's thread_local destructors have run, so the "stopped" line is
  // already in the file here.
  auto lines = Lines(ReadFile(dir_ / "exit.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("started 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("stopped 2")) << lines[1];
}

TEST_F(LoggerTest, LevelsAndThreshold) {
  struct Case {
    std::string in;
    bool ok;
    Level want;
  };
  // "dpanic" is a Level and can be logged at, but ParseLevel rejects it, so it cannot be chosen as
  // a threshold by name. Empty text is an error too, not a request for the default.
  for (const Case& tc : {Case{"debug", true, Level::Debug}, Case{" Info ", true, Level::Info},
                         Case{"WARNING", true, Level::Warn}, Case{"warn", true, Level::Warn},
                         Case{"error", true, Level::Error}, Case{"panic", true, Level::Panic},
                         Case{"fatal", true, Level::Fatal}, Case{"dpanic", false, {}}, Case{"", false, {}}}) {
    auto l = ParseLevel(tc.in);
    ASSERT_EQ(l.has_value(), tc.ok) << tc.in;
    if (tc.ok) {
      EXPECT_EQ(*l, tc.want) << tc.in;
    }
  }

  Config c = FileConfig("warn.log");
  // The threshold becomes 1: debug (-1) and info (0) are dropped, while warn (1), error (2) and
  // dpanic (3) pass, which gives the three lines counted below. DPanic is written like an ordinary
  // entry and does not throw.
  c.Level = "WARNING";
  ASSERT_TRUE(Init(&c));
  auto log = NewLogger("x");
  EXPECT_FALSE(log.Enabled(Level::Info));
  EXPECT_TRUE(log.Enabled(Level::Warn));
  EXPECT_EQ(log.GetLevel(), Level::Warn);
  log.Debugf("d{}", 1);
  log.Info("i");
  log.Warn("w");
  log.Errorf("e{}", 2);
  log.Logf(Level::DPanic, "dp");
  auto lines = Lines(ReadFile(c.FilePath));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("    WARN    x    "), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with("    e2"));
  EXPECT_NE(lines[2].find("    DPANIC    "), std::string::npos);

  // The entry is written before the throw, so the file already ends with it when the exception
  // arrives.
  EXPECT_THROW(log.Panicf("boom {}", 1), PanicError);
  EXPECT_TRUE(Lines(ReadFile(c.FilePath)).back().ends_with("    boom 1"));
  EXPECT_FALSE(Logger().Enabled(Level::Fatal));  // a default logger drops everything
}

TEST_F(LoggerTest, FailedInitKeepsThePreviousLogger) {
  Config good = FileConfig("good.log");
  ASSERT_TRUE(Init(&good));
  struct Case {
    std::string level;
    std::vector<std::string> outputs;
    std::string want;
  };
  // One bad part fails the whole Init, even next to a good output such as "file" beside "bogus".
  // The message shows the output name trimmed and in lower case: " Stderr" is reported as
  // "stderr".
  for (const Case& tc : {
           Case{"dpanic", {"stdout"}, "invalid log level: unknown level: dpanic"},
           Case{"", {"stdout"}, "invalid log level: unknown level: "},
           Case{"info", {"stdout", " Stderr"}, "unsupported output: stderr"},
           Case{"info", {"file", "bogus"}, "unsupported output: bogus"},
           Case{"info", {}, "no valid output specified"},
       }) {
    Config c = FileConfig("other.log");
    c.Level = tc.level;
    c.Outputs = tc.outputs;
    auto st = Init(&c);
    ASSERT_FALSE(st.has_value()) << tc.want;
    EXPECT_EQ(st.error().What(), tc.want);
  }
  // The five failed calls must have left good.log's logger as the current one, so a logger made
  // now still writes there.
  NewLogger("after").Info("still here");
  EXPECT_NE(ReadFile(good.FilePath).find("after"), std::string::npos);

  // A file that cannot be made fails with the step's text.
  std::ofstream(dir_ / "plain") << "x";
  // "plain" is a regular file, so no folder can be made beneath it and mkdir fails whatever rights
  // the user has.
  Config blocked = FileConfig("plain/sub/x.log");
  auto st = Init(&blocked);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().What().starts_with("failed to create log directory: mkdir ")) << st.error().What();
  Config unopenable = FileConfig("");
  unopenable.FilePath = dir_.string();  // a folder
  st = Init(&unopenable);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "failed to open log file: open " + dir_.string() + ": is a directory");
}

TEST_F(LoggerTest, FileOutputCreatesFoldersAppendsAndOutlivesReInit) {
  Config c = FileConfig("a/b/node.log");
  ASSERT_TRUE(Init(&c));
  NewLogger("one").Info("first");
  ASSERT_TRUE(Init(&c));  // a restart appends
  // `old` belongs to the second Init and keeps that Init's file open through the next one.
  // node.log therefore ends with three lines: first, second and third.
  auto old = NewLogger("two");
  old.Info("second");
  // The user's alone: the lines carry peer IDs, addresses and routes.
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir_ / "a/b").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(dir_ / "a/b/node.log").permissions() & fs::perms::all, fs::perms(0600));

  // Re-Init elsewhere: a logger made before keeps writing to its own file, and a file the
  // process opens meanwhile (which may get a freed descriptor number) is never written to.
  Config other = FileConfig("other.log");
  ASSERT_TRUE(Init(&other));
  int fd = ::open((dir_ / "bystander").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  old.Info("third");
  NewLogger("new").Info("fourth");
  ::close(fd);
  auto lines = Lines(ReadFile(c.FilePath));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("first"));
  EXPECT_TRUE(lines[2].ends_with("third"));
  EXPECT_EQ(ReadFile(dir_ / "bystander"), "");
  EXPECT_TRUE(Lines(ReadFile(other.FilePath)).at(0).ends_with("fourth"));
}

TEST_F(LoggerTest, PeerIDAbbreviation) {
  const std::string id44(44, 'Q');
  const std::string id = "ABCDEFGH" + std::string(28, 'x') + "STUVWXYZ";
  struct Case {
    std::string id;
    int prefix, suffix;
    std::string want;
  };
  // An ID is shortened only when it is longer than prefix + suffix. With 8 and 8, 16 characters
  // come back unchanged, while 17 become 8 + 3 + 8 = 19, the middle one being replaced by the
  // dots.
  for (const Case& tc : {Case{id, 8, 8, "ABCDEFGH...STUVWXYZ"}, Case{"0123456789abcdef", 8, 8, "0123456789abcdef"},
                         Case{"0123456789abcdefg", 8, 8, "01234567...9abcdefg"}, Case{id, 2, 3, "AB...XYZ"},
                         Case{"", 8, 8, ""}})
    EXPECT_EQ(AbbreviatePeerID(tc.id, tc.prefix, tc.suffix), tc.want);
  EXPECT_EQ(AbbreviatePeerID(id44, 8, 8).size(), 19u);

  // The defaults written by InitFromLogConfig decide what FormatPeerID does.
  struct Defaults {
    bool abbreviate;
    int prefix, suffix;
    std::string want;
  };
  // With all three settings at zero the section counts as unset and gets the defaults,
  // abbreviation on with 8 and 8. A single non-zero length makes the `false` count as chosen, so
  // the full ID stays. With abbreviation on, a zero prefix alone becomes 8 and the suffix of 3 is
  // kept.
  for (const Defaults& tc : {Defaults{false, 0, 0, "ABCDEFGH...STUVWXYZ"}, Defaults{false, 6, 0, id},
                             Defaults{true, 0, 3, "ABCDEFGH...XYZ"}, Defaults{true, 4, 4, "ABCD...WXYZ"}}) {
    config::LogConfig lc = FileConfig("x.log");
    lc.AbbreviatePeerID = tc.abbreviate;
    lc.PeerIDPrefixLength = tc.prefix;
    lc.PeerIDSuffixLength = tc.suffix;
    ASSERT_TRUE(InitFromLogConfig(&lc));
    EXPECT_EQ(FormatPeerID(id), tc.want) << tc.abbreviate << " " << tc.prefix << " " << tc.suffix;
  }
}

TEST_F(LoggerTest, NamesFormatsAndDefaults) {
  struct Case {
    std::string in, want;
  };
  // Only whole names are shortened: "provider" becomes "prov", but "provider.http" stays as it is.
  for (const Case& tc : {Case{"connection", "conn"}, Case{"controller", "ctrl"}, Case{"configuration", "cfg"},
                         Case{"provider", "prov"}, Case{"provider.http", "provider.http"}, Case{"stun", "stun"}})
    EXPECT_EQ(SimplifyModuleName(tc.in), tc.want);
  EXPECT_EQ(NewLogger("connection").Named("pool").Name(), "conn.pool");
  // The parent of "a" has no name, so no leading dot appears.
  EXPECT_EQ(Logger().Named("a").Named("b").Name(), "a.b");

  for (auto [format, text] : {std::pair{"json", false}, {" JSON ", false}, {"console", true}, {"", true}, {"text", true}})
    EXPECT_EQ(ShouldUseTextFormat(format), text) << format;

  Config d = DefaultConfig();
  EXPECT_EQ(d.Level, "info");
  EXPECT_EQ(d.Outputs, std::vector<std::string>{"stdout"});
  EXPECT_EQ(d.FilePath, "z2evev.log");
  EXPECT_EQ(std::tuple(d.MaxSize, d.MaxBackups, d.MaxAge, d.Compress, d.Color), std::tuple(100, 3, 7, true, false));
  EXPECT_EQ(std::tuple(d.AbbreviatePeerID, d.PeerIDPrefixLength, d.PeerIDSuffixLength), std::tuple(true, 8, 8));
  EXPECT_EQ(d.Format, "");
  EXPECT_FALSE(d.Loki.Enabled);
}

TEST_F(LoggerTest, CallbackSinkGetsEveryAcceptedEntryOnce) {
  Config c = DefaultConfig();
  // Nothing is written anywhere, which shows that the sink gets its entries independently of the
  // configured outputs.
  c.Outputs = {"discard"};
  c.Level = "info";
  ASSERT_TRUE(Init(&c));
  auto log = NewLogger("controller");
  std::vector<CallbackRecord> got;
  int calls = 0;
  SetCallbackSink([&](const CallbackRecord& r) {
    calls++;
    got.push_back(r);
    log.Warnf("inside the sink: {}", r.Message);  // must neither recurse nor come back
    if (r.Message == "throw") throw std::runtime_error("sink failed");
  });
  log.Debug("below the threshold");
  log.Infow("one", {F("field", "not passed")});
  // An exception from the sink must stop inside the logger and must not unregister the sink: "two
  // 2" still arrives afterwards.
  EXPECT_NO_THROW(log.Error("throw"));
  log.Warnf("two {}", 2);
  // Four entries are logged and the debug one is below the threshold, leaving "one", "throw" and
  // "two 2". The warning logged inside the sink would raise the count if it came back.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(got[0].Level, "info");
  EXPECT_EQ(got[0].Module, "ctrl");
  EXPECT_EQ(got[0].Message, "one");
  EXPECT_EQ(got[1].Level, "error");
  EXPECT_EQ(got[2].Message, "two 2");
  // The fraction has at most nine digits and no trailing zeros, so .120000000 is written as .12,
  // and a whole second has no fraction at all.
  EXPECT_TRUE(std::regex_match(got[0].Timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?\+08:00)")))
      << got[0].Timestamp;

  // The guard is per thread: another thread's entries still arrive while this one is inside.
  std::atomic<int> from_other{0};
  SetCallbackSink([&](const CallbackRecord& r) {
    if (r.Message == "outer") {
      // The outer sink call waits for a thread whose entry must run the same sink meanwhile. A
      // logger that held an exclusive lock during sink calls would deadlock here.
      std::thread([&] { log.Info("inner"); }).join();
    } else if (r.Message == "inner") {
      from_other++;
    }
  });
  log.Info("outer");
  EXPECT_EQ(from_other.load(), 1);

  ClearCallbackSink();
  got.clear();
  log.Info("after clear");
  EXPECT_TRUE(got.empty());
  SetCallbackSink(nullptr);  // no sink: same as clearing
  log.Info("still nothing");
}

// Clearing the sink returns only once no call of it is still running: the caller may free
// what the sink writes to right after.
TEST_F(LoggerTest, ClearingTheSinkWaitsForCallsInProgress) {
  Config c = DefaultConfig();
  c.Outputs = {"discard"};
  ASSERT_TRUE(Init(&c));
  auto log = NewLogger("relay");
  base::Mutex mu;
  base::CondVar cv;
  bool entered = false, clearing = false, cleared = false, clearedWhileInside = false;
  // The sink stays inside until the clearing call has returned or, as it must, has not within
  // a bound: a clear that does not wait returns at once and is seen from in here.
  SetCallbackSink([&](const CallbackRecord&) {
    base::MutexLock lk(mu);
    entered = true;
    cv.notify_all();
    // Keeps the sink call in progress until the clearer is about to call ClearCallbackSink. Both
    // waits release mu, which lets the other threads set their flags.
    cv.Wait(mu, [&] { return clearing; });
    // A timeout is the expected result and leaves false. True means the clearing call returned
    // while this call was still running.
    clearedWhileInside = cv.WaitFor(mu, std::chrono::milliseconds(500), [&] { return cleared; });
  });
  std::thread writer([&] { log.Info("slow sink"); });
  {
    base::MutexLock lk(mu);
    // Clearing starts only after the sink has been entered; otherwise there might be no call in
    // progress to wait for.
    ASSERT_TRUE(cv.WaitFor(mu, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::thread clearer([&] {
    {
      // This scope must release mu before ClearCallbackSink: the sink needs mu to leave its wait,
      // so holding it across the clear would block both threads for good.
      base::MutexLock lk(mu);
      clearing = true;
    }
    cv.notify_all();
    ClearCallbackSink();
    base::MutexLock lk(mu);
    cleared = true;
    cv.notify_all();
  });
  clearer.join();
  writer.join();
  EXPECT_FALSE(clearedWhileInside);
}

TEST_F(LoggerTest, StartupOverrideWinsOverTheLogSection) {
  std::string forced = (dir_ / "forced/daemon.log").string();
  // Level and path carry blanks on purpose, since the override is trimmed as well. The section
  // asks for error on standard output, so the debug line can reach the forced file only if level,
  // outputs and path are all replaced.
  SetStartupLogOverride(" debug ", {"file"}, " " + forced + " ");
  config::LogConfig section = DefaultConfig();
  section.Level = "error";
  section.Outputs = {"stdout"};
  section.FilePath = (dir_ / "section.log").string();
  ASSERT_TRUE(InitFromLogConfig(&section));
  NewLogger("d").Debug("forced debug");
  EXPECT_TRUE(Lines(ReadFile(forced)).at(0).ends_with("forced debug"));

  // An empty override part leaves the section's value.
  SetStartupLogOverride("", {}, "");
  section.Outputs = {"file"};
  ASSERT_TRUE(InitFromLogConfig(&section));
  // The section's own "error" is back in force, so warn is off.
  EXPECT_FALSE(NewLogger("d").Enabled(Level::Warn));

  ClearStartupLogOverride();
  section.Level = "info";
  ASSERT_TRUE(InitFromLogConfig(&section));
  NewLogger("d").Info("section");
  // The earlier Init on this file logged nothing, so "section" is its first line.
  EXPECT_TRUE(Lines(ReadFile(section.FilePath)).at(0).ends_with("section"));
  EXPECT_TRUE(InitFromLogConfig(nullptr));  // the defaults
}

TEST_F(LoggerTest, ConcurrentInitsAndWritersKeepLinesWhole) {
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int w = 0; w < 3; w++)
    threads.emplace_back([&, w] {
      // Makes a new logger for each line, so the writers keep picking up whichever Init is
      // current.
      for (int i = 0; !stop; i++) NewLogger("w").Infof("writer {} line {}", w, i);
    });
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        // Successive Inits switch the layout of the same file, so text and JSON lines mix and each
        // must still be whole. Both levels used let the writers' info lines through.
        Config c = FileConfig("shared.log", i % 2 ? "json" : "");
        c.Level = t ? "debug" : "info";
        ASSERT_TRUE(Init(&c));
      }
    });
  // Threads 0 to 2 are the writers, which run until `stop` is set; 3 and 4 rebuild the logger.
  // Joining a writer first would hang.
  for (size_t i = 3; i < threads.size(); i++) threads[i].join();
  stop = true;
  for (size_t i = 0; i < 3; i++) threads[i].join();
  const std::regex whole(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0800    INFO    w    \S+    writer \d line \d+)|(\{.*"msg":"writer \d line \d+"\}))");
  for (const auto& l : Lines(ReadFile(dir_ / "shared.log"))) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace vendral::logger
