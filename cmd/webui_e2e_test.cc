// The web UI in the real `Pellora` window (cmd/testdata/installed.h), driven through the
// automation socket as a person would: type the code and press "连接", open the disk page, pick a
// file to upload, press "下载". The page is the embedded build and talks to the own disk
// server over HTTP from its own origin.
#include "cmd/testdata/installed.h"

#include <nlohmann/json.hpp>

#include "tests/support/page_driver.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WebUi : public testing::Installed {
 protected:
  WebUi() {
    nsPrefix_ = "uw";
    seedLastNetwork_ = false;
  }

  // Runs `body` in the main page; its value, or the failure as the test's.
  nlohmann::json Eval(const ts::PageDriver& page, const std::string& body) {
    auto r = page.Eval(body);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message()) << "\nin: " << body;
    return r ? *r : nlohmann::json();
  }

  bool Shows(const ts::PageDriver& page, const std::string& text, std::chrono::seconds bound = 60s) {
    return ts::Eventually(
        [&] {
          auto t = page.Text();
          return t && t->find(text) != std::string::npos;
        },
        bound);
  }

  // The X screen as it is now, kept where PELLORA_SHOTS names a folder.
  void Shot(const std::string& name) {
    const char* dir = std::getenv("PELLORA_SHOTS");
    if (!dir || !*dir) return;
    fs::create_directories(dir);
    EXPECT_EQ(ts::Run({"import", "-display", desk_.Display(), "-window", "root", std::string(dir) + "/" + name}), 0);
  }
};

// Clicks the button whose text is `label`, inside the first element matching `scope` that
// contains `within` (the whole page when empty).
std::string ClickScript(const std::string& label, const std::string& scope = "body", const std::string& within = "") {
  return "const rows = [...document.querySelectorAll(" + nlohmann::json(scope).dump() + ")].filter(" +
         "(r) => r.textContent.includes(" + nlohmann::json(within).dump() + "));\n" +
         "const b = rows.flatMap((r) => [...r.querySelectorAll('button')]).find(" +
         "(b) => b.textContent.trim() === " + nlohmann::json(label).dump() + " && !b.disabled);\n" +
         "if (!b) throw new Error('no button ' + " + nlohmann::json(label).dump() + ");\n"
         "b.click();\n";
}

TEST_F(WebUi, JoinsListsUploadsAndDownloadsInTheRealWindow) {
  cloud_->AddNetwork({.uuid = "u-2", .identifier = "UWJOIN001", .name = "lab", .id = 8, .subnet = "10.26.2.0/24",
                      .relays = {"127.0.0.1:1"}});
  // A home of the case's own whose download folder is not the home itself.
  const std::string home = desk_.Dir() + "/home", downloads = home + "/Fetched";
  fs::create_directories(home + "/.config");
  fs::create_directories(downloads);
  ts::WriteAll(home + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // A file already on the own disk, larger than one read of the page's.
  std::string seeded;
  for (int i = 0; seeded.size() < 300 * 1024; ++i) seeded += "seeded line " + std::to_string(i) + "\n";
  fs::create_directories(dir_ + "/data/files");
  ts::WriteAll(dir_ + "/data/files/seeded.txt", seeded);

  Start({}, {{"PELLORA_AUTOMATION", "1"}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}});
  ts::PageDriver page(desk_.Runtime());
  auto ready = page.WaitReady(120s);
  ASSERT_TRUE(ready) << ready.error().Message();

  ASSERT_TRUE(Shows(page, "加入网络"));
  // The built web UI from the program itself, not the stand-in page.
  EXPECT_EQ(Eval(page, "return location.origin;"), "pellora://app.localhost");
  EXPECT_EQ(Eval(page, "return !!document.querySelector('script[src*=\"assets/\"]');"), true);

  // The join, typed and pressed.
  Eval(page,
       "const input = document.querySelector('input[placeholder=\"请输入识别码\"]');\n"
       "input.value = 'UWJOIN001';\n"
       "input.dispatchEvent(new Event('input', { bubbles: true }));\n"
       "await new Promise((r) => setTimeout(r, 0));\n" +
           ClickScript("连接"));
  ASSERT_TRUE(Shows(page, "组网已连接", 120s));
  ASSERT_TRUE(ts::Eventually([] { return testing::TunAddress().has_value(); }, 60s));
  EXPECT_EQ(testing::TunAddress()->rfind("10.26.2.", 0), 0u);
  Shot("webui-link.png");

  // The own disk: its listing crosses from the page's origin to the disk server's port.
  Eval(page, "location.hash = '#/netdisk';");
  ASSERT_TRUE(Shows(page, "seeded.txt")) << page.Text().value_or("");

  // An upload picked in the page's file input; the completion it sends is watched on its way.
  std::string uploaded;
  for (int i = 0; uploaded.size() < 64 * 1024; ++i) uploaded += "uploaded " + std::to_string(i * 7) + "\n";
  Eval(page,
       "window.uwCompletions = [];\n"
       "const plain = window.fetch;\n"
       "window.fetch = function (url, init) {\n"
       "  if (String(url).includes('/api/upload/complete')) window.uwCompletions.push(String(init && init.body));\n"
       "  return plain.apply(this, arguments);\n"
       "};\n"
       "const dt = new DataTransfer();\n"
       "dt.items.add(new File([" +
           nlohmann::json(uploaded).dump() +
           "], 'from-page.txt', { type: 'text/plain' }));\n"
           "const input = document.querySelector('input[type=file]');\n"
           "input.files = dt.files;\n"
           "input.dispatchEvent(new Event('change', { bubbles: true }));\n");
  const std::string landed = dir_ + "/data/files/from-page.txt";
  ASSERT_TRUE(ts::Eventually([&] { return fs::exists(landed) && ts::ReadAll(landed) == uploaded; }, 60s));
  auto sent = Eval(page, "return window.uwCompletions;");
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  auto body = nlohmann::json::parse(sent[0].get<std::string>());
  // The disk checks a digest it is given, so a completed upload with one carried the right one.
  EXPECT_EQ(body.value("sha256", "").size(), 64u) << body.dump();

  // Back on the files tab (an upload turns the page to its tasks), where the upload is listed
  // now, a download through the row's "下载": the file lands in the download folder.
  Eval(page,
       "const tab = [...document.querySelectorAll('.arco-tabs-tab')].find((t) => t.textContent.trim() === '文件');\n"
       "if (!tab) throw new Error('no files tab');\n"
       "tab.click();\n");
  ASSERT_TRUE(Shows(page, "seeded.txt")) << page.Text().value_or("");
  EXPECT_TRUE(Shows(page, "from-page.txt")) << page.Text().value_or("");
  Eval(page, ClickScript("下载", "tbody tr", "seeded.txt"));
  const std::string fetched = downloads + "/seeded.txt";
  ASSERT_TRUE(ts::Eventually([&] { return fs::exists(fetched) && ts::ReadAll(fetched) == seeded; }, 60s))
      << "in the download folder: " << ts::Output({"ls", "-la", downloads}) << "\nin the home: "
      << ts::Output({"ls", "-la", home});
  Shot("webui-netdisk.png");

  ASSERT_EQ(::kill(app_->Pid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 0);
}

}  // namespace
}  // namespace pellora::cmd
