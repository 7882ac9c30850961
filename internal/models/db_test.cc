// tamsel.db holds network tokens, names and the device's identity: the file, and the journal
// files SQLite makes beside it, are readable by their owner only.
#include "internal/models/db.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/testdata/app_log_capture.h"
#include "tests/support/files.h"

namespace pellora::models {
namespace {

using vendral::testsupport::TempDir;

// The permission bits of `path`; -1 when it does not exist.
int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The common umask, under which a plainly created file is readable by everyone.
class DatabaseFiles : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  mode_t old_ = 0;
  TempDir dir;
  std::string path = dir / "tamsel.db";
};

TEST_F(DatabaseFiles, TheFileAndItsJournalsAreTheOwnersOnly) {
  auto db = DB::Open(path);
  ASSERT_TRUE(db) << db.error().What();
  EXPECT_EQ(Mode(path), 0600);
  // The rollback journal exists while a writing transaction is open.
  ASSERT_TRUE((*db)->Tx([&](SQLite::Database& c) {
    c.exec("CREATE TABLE t(x)");
    c.exec("INSERT INTO t VALUES(1)");
    EXPECT_EQ(Mode(path + "-journal"), 0600);
  }));
  // Write-ahead logging: -wal and -shm exist while a connection is open.
  ASSERT_TRUE((*db)->With([&](SQLite::Database& c) {
    c.exec("PRAGMA journal_mode=WAL");
    c.exec("INSERT INTO t VALUES(2)");
    EXPECT_EQ(Mode(path + "-wal"), 0600);
    EXPECT_EQ(Mode(path + "-shm"), 0600);
  }));
}

TEST_F(DatabaseFiles, AnExistingFileOpenToOthersIsTightenedAndThatLoggedOnce) {
  for (const std::string& p : {path, path + "-journal"}) {
    std::ofstream(p).flush();
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  }
  pkg::testing::AppLogCapture log;
  ASSERT_TRUE(DB::Open(path));
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(path + "-journal"), 0600);
  const std::string line = "数据库文件权限过宽，已收紧为 0600: " + path + " (0644), " + path + "-journal (0644)";
  EXPECT_TRUE(log.Has(line)) << log.Text();
  // Opened again, there is nothing to tighten and nothing to say.
  ASSERT_TRUE(DB::Open(path));
  const std::string text = log.Text();
  EXPECT_EQ(text.find("数据库文件权限过宽"), text.rfind("数据库文件权限过宽"));
}

}  // namespace
}  // namespace pellora::models
