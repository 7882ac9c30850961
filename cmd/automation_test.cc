// The automation socket on the real program: off unless asked for; when on, a script runs in
// the named window's page and its value, or its error, comes back.
#include "internal/app/shell/testdata/desktop.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/page_driver.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;

struct Running {
  app::testing::Desktop desk;
  std::unique_ptr<ts::LineProcess> proc;
};

void Launch(Running& r, std::map<std::string, std::string> env) {
  std::string why;
  ASSERT_TRUE(r.desk.Start(&why)) << why;
  std::string exe = r.desk.Dir() + "/Pellora";
  std::filesystem::create_symlink(PELLORA_EXE, exe);
  env["PRODUCTION"] = "false";
  auto p = ts::LineProcess::Start({exe}, env);
  ASSERT_TRUE(p) << p.error().Message();
  r.proc = std::move(*p);
  ASSERT_TRUE(ts::Eventually([&] { return std::filesystem::exists(r.desk.Runtime() + "/tamsel.sock"); },
                             std::chrono::seconds(60)));
}

TEST(Automation, RunsScriptInTheNamedWindowsPage) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(Launch(r, {{"PELLORA_AUTOMATION", "1"}}));
  ts::PageDriver page(r.desk.Runtime());
  ASSERT_TRUE(page.WaitReady()) << page.WaitReady().error().Message();

  // The page's own call, with its reply as the page sees it.
  auto v = page.Call("GetVersion");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["Code"], 1);
  EXPECT_EQ((*v)["Msg"], "获取成功");

  struct Case {
    const char* window;
    const char* script;
    nlohmann::json want;  // null: must fail
    const char* error;    // part of the failure text
  };
  const Case cases[] = {
      {"main", "return [1, {a: '组网', b: null}];", nlohmann::json::parse(R"([1, {"a": "组网", "b": null}])"), ""},
      {"main", "const v = await pellora.call('GetVersion', []); return v.Msg;", "获取成功", ""},
      {"main", "await new Promise(r => setTimeout(r, 50)); return 'later';", "later", ""},
      {"main", "document.title;", "null", ""},
      {"upload", "return location.hash;", "#/upload", ""},
      {"main", "throw new Error('boom');", nullptr, "boom"},
      {"main", "return await pellora.call('NoSuchMethod', []);", nullptr, "NoSuchMethod"},
      {"settings", "return 1;", nullptr, "no window \"settings\""},
      {"tray", "return 1;", nullptr, "no window \"tray\""},
  };
  for (const auto& c : cases) {
    auto got = page.Eval(c.script, c.window);
    if (c.want.is_null()) {
      ASSERT_FALSE(got) << c.script;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    } else if (std::string(c.script) == "document.title;") {
      // A body without `return` gives no value: null crosses, not an error.
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->is_null());
    } else {
      ASSERT_TRUE(got) << c.script << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.script;
    }
  }

  // The tray's quit path removes the socket with the others.
  ASSERT_EQ(::kill(r.proc->Pid(), SIGTERM), 0);
  int st = -1;
  ASSERT_TRUE(ts::Eventually([&] { return ::waitpid(r.proc->Pid(), &st, WNOHANG) == r.proc->Pid(); },
                             std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(std::filesystem::exists(page.SocketPath()));
}

TEST(Automation, OffUnlessAsked) {
  Running r;
  ASSERT_NO_FATAL_FAILURE(Launch(r, {{"PELLORA_AUTOMATION", "yes"}}));
  EXPECT_FALSE(std::filesystem::exists(r.desk.Runtime() + "/automation.sock"));
}

}  // namespace
}  // namespace pellora::cmd
