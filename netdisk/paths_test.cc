// One table of path attacks over every path-taking route: each gets its error, and nothing
// outside the shared folder is read, written or removed.
#include <filesystem>

#include "base/text.h"

#include "netdisk/disk_fixture.h"

namespace netdisk {
namespace {

using nlohmann::json;
using testing::DiskTest;
namespace fs = std::filesystem;

// Names and contents of everything below `dir`, links included (not followed).
std::string Checksum(const std::string& dir) {
  std::string all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // The path goes in even for folders and empty files, so an entry that is added, removed or
    // renamed changes the hash, not just one whose bytes change.
    all += it->path().string() + "\n";
    if (it->is_regular_file()) all += vendral::testsupport::ReadAll(it->path().string());
  }
  return testing::Sha256Hex(all);
}

// One row: a path and what it must get. `read` also holds for listing, searching, downloading and
// deleting, save that 200 marks a path naming the root, which the last two refuse with 400. An
// empty error string means the text is not compared.
struct Attack {
  std::string path;
  int read;        // GET /api/file/meta
  int create;      // POST /api/mkdir
  std::string read_err, create_err;
};

// `outside` lies next to the shared folder, and the links reach it by an absolute target, a
// relative one, the parent folder, a link to a link, and from inside a subfolder.
class PathAttacks : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    fs::create_directories(dir / "outside/inner");
    vendral::testsupport::WriteAll(dir / "outside/secret", "secret");
    vendral::testsupport::WriteAll(dir / "outside/inner/more", "more");
    Put("docs/a.txt", "a");
    fs::create_symlink(dir / "outside", Files("abs"));
    fs::create_symlink("../outside", Files("rel"));
    fs::create_symlink("..", Files("up"));
    fs::create_symlink("rel", Files("chain"));
    fs::create_directories(Files("holder"));
    fs::create_symlink(dir / "outside", Files("holder/link"));
    fs::create_symlink("../outside/secret", Files("holder/filelink"));
    // Taken last, once everything in `outside` is written; a later difference is then the work of
    // a request.
    before = Checksum(dir / "outside");
  }
  std::string before;
};

TEST_F(PathAttacks, EveryRouteRefusesOrStaysInside) {
  const std::string esc = "path escapes netdisk root";
  const std::string root_name = "invalid argument: directory name is required";
  // The error quotes only the offending part of the path: `docs/com1.txt` gives "com1.txt", and
  // `C:\Windows\win.ini` gives "C:", as a backslash separates parts too.
  auto bad = [](std::string n) { return "invalid argument: invalid name " + base::Quote(n); };
  // Reserved names and characters are refused on creating only; reading them is a plain 404. The
  // NUL row passes its length, since the literal would otherwise end at the NUL.
  const std::vector<Attack> attacks = {
      {"..", 200, 400, "", root_name},
      {"/..", 200, 400, "", root_name},
      {"..\\", 200, 400, "", root_name},
      {"../../outside/secret", 404, 200, "not found", ""},  // clamped: names files/outside/secret
      {"/etc/passwd", 404, 200, "not found", ""},
      {"C:\\Windows\\win.ini", 404, 400, "not found", bad("C:")},
      {std::string("a\0b", 3), 400, 400, "invalid argument", "invalid argument"},
      {"CON", 404, 400, "not found", bad("CON")},
      {"docs/com1.txt", 404, 400, "not found", bad("com1.txt")},
      {"dot.", 404, 400, "not found", bad("dot.")},
      {"space ", 404, 400, "not found", bad("space ")},
      {"a<b", 404, 400, "not found", bad("a<b")},
      {"a>b", 404, 400, "not found", bad("a>b")},
      {"a:b", 404, 400, "not found", bad("a:b")},
      {"a\"b", 404, 400, "not found", bad("a\"b")},
      {"a|b", 404, 400, "not found", bad("a|b")},
      {"a?b", 404, 400, "not found", bad("a?b")},
      {"a*b", 404, 400, "not found", bad("a*b")},
      {"a\x01" "b", 404, 400, "not found", bad("a\x01" "b")},
      {std::string(256, 'n'), 400, 400, "open " + std::string(256, 'n') + ": file name too long", bad(std::string(256, 'n'))},
      {"abs/secret", 400, 400, esc, esc},
      {"rel/secret", 400, 400, esc, esc},
      {"up/outside/secret", 400, 400, esc, esc},
      {"chain/inner", 400, 400, esc, esc},
      {"abs/inner/new", 400, 400, esc, esc},
      {"holder/link/inner", 400, 400, esc, esc},
  };
  // Reads and deletes run before the mkdir, because the mkdir creates some of these paths:
  // `/etc/passwd` becomes a folder inside the share, and a delete after it would no longer be 404.
  for (const auto& a : attacks) {
    SCOPED_TRACE(base::Quote(a.path));
    const std::string q = base::QueryEscape(a.path);
    auto meta = Do("GET", "/api/file/meta?path=" + q);
    EXPECT_EQ(meta.status, a.read) << meta.body;
    if (!a.read_err.empty()) {
      EXPECT_EQ(meta.json.value("error", ""), a.read_err);
    }
    const bool is_root = a.read == 200;
    EXPECT_EQ(Do("GET", "/api/files?path=" + q).status, a.read);
    EXPECT_EQ(Do("GET", "/api/search?q=secret&path=" + q).status, a.read);
    auto dl = Do("POST", "/api/download/init", json{{"path", a.path}}.dump());
    EXPECT_EQ(dl.status, is_root ? 400 : a.read) << dl.body;
    auto del = Do("DELETE", "/api/file?path=" + q);
    EXPECT_EQ(del.status, is_root ? 400 : a.read) << del.body;
    // The batch reports a refusal per path in `failed`, the root included.
    auto batch = Do("POST", "/api/delete/batch", json{{"paths", {a.path}}}.dump());
    EXPECT_EQ(batch.json["failed"].size(), 1u) << batch.body;

    auto mk = Do("POST", "/api/mkdir?path=" + q);
    EXPECT_EQ(mk.status, a.create) << mk.body;
    if (!a.create_err.empty()) {
      EXPECT_EQ(mk.json.value("error", ""), a.create_err);
    }
    auto mv = Do("POST", "/api/move", json{{"from", "nope"}, {"to", a.path + "/m"}}.dump());
    // A bad target is refused before the missing source is noticed, so `CON/m` gives 400 and
    // `/etc/passwd/m` gives 404. The root rows are exempt: `../m` is simply `m` in the root.
    EXPECT_EQ(mv.status, a.create == 400 && a.create_err != root_name ? 400 : 404) << mv.body;
    auto up = Do("POST", "/api/upload/init", json{{"name", "f"}, {"dir", a.path}, {"size", 1}}.dump());
    // Uploading into the root is allowed, though creating the root is not, so those rows expect
    // 200 here.
    EXPECT_EQ(up.status, a.create == 400 && a.create_err != root_name ? 400 : 200) << up.body;
  }
  EXPECT_EQ(Checksum(dir / "outside"), before);

  // Deleting and purging a folder holding links that lead out removes the links only.
  auto del = Do("DELETE", "/api/file?path=holder");
  ASSERT_EQ(del.status, 200) << del.body;
  // Every delete in the table failed, so `holder` is the one item in the trash.
  EXPECT_EQ(Do("DELETE", "/api/trash").json["purged"], 1);
  EXPECT_EQ(Checksum(dir / "outside"), before);
  EXPECT_TRUE(fs::exists(dir / "outside/secret"));
}

TEST_F(PathAttacks, LinksStayingInsideWork) {
  // The target is relative and stays in the shared folder, so listing, reading and starting an
  // upload through the link all work.
  fs::create_symlink("docs", Files("alias"));
  auto meta = Do("GET", "/api/file/meta?path=alias/a.txt");
  EXPECT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(Do("GET", "/api/files?path=alias").json["entries"].size(), 1u);
  auto up = Do("POST", "/api/upload/init", json{{"name", "n.txt"}, {"dir", "alias"}, {"size", 0}}.dump());
  EXPECT_EQ(up.status, 200);
}

}  // namespace
}  // namespace netdisk
