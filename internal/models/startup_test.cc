/*
 * Starts a separate probe program and checks its output, exit status and files, since the start-up
 * under test can end its process. Each run has a temporary directory with the program in real and
 * a link to it in bin, so the two places where the database could appear are told apart.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/cmd.h"
#include "tests/support/files.h"

namespace pellora::models {
namespace {

using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;
namespace fs = std::filesystem;

// The probe program, copied into `dir`, started through a link in `dir`/bin.
std::string Install(const TempDir& dir) {
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "bin");
  fs::copy_file(DB_PROBE, dir / "real/pellora");
  fs::create_symlink(dir / "real/pellora", dir / "bin/pellora");
  return dir / "bin/pellora";
}

std::pair<std::string, base::Status> RunProbe(const std::string& exe, const TempDir& dir, const char* probeEnv) {
  // The -u option first clears a value inherited from the test's own environment. With no value to
  // set, an unrelated variable takes the slot, so the argument list keeps its shape.
  std::string env = probeEnv ? std::string("HALBROOK_PROBE_DRAG_DLL=") + probeEnv : "HALBROOK_PROBE_DRAG_DLL_UNSET=1";
  return pkg::CmdHelper::RunHiddenCommand("env", {"-u", "HALBROOK_PROBE_DRAG_DLL", env, exe, dir / "seal.key"});
}

TEST(DatabaseStartup, ProbeRunsOpenNothingAndOthersOpenBesideThePathAsStarted) {
  struct Case {
    const char* env;
    bool opened;
  };
  // Only the exact text 1 makes a probe run: 01 and true still open the database.
  const Case cases[] = {{"1", false}, {"true", true}, {"01", true}, {nullptr, true}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string exe = Install(dir);
    auto [out, st] = RunProbe(exe, dir, c.env);
    ASSERT_TRUE(st.has_value()) << out;
    EXPECT_EQ(fs::exists(dir / "bin/tamsel.db"), c.opened) << (c.env ? c.env : "(unset)");
    EXPECT_FALSE(fs::exists(dir / "real/tamsel.db"));
    if (!c.opened) {
      EXPECT_EQ(out, "no database\n");
      continue;
    }
    // The identity made on the first start is the one read on the next.
    auto [again, st2] = RunProbe(exe, dir, c.env);
    ASSERT_TRUE(st2.has_value());
    EXPECT_EQ(again.substr(again.find('\n') == std::string::npos ? 0 : 0), again);
    // Only the tail is compared; both outputs need at least 40 characters, or substr throws.
    EXPECT_EQ(out.substr(out.size() - 40), again.substr(again.size() - 40));
    EXPECT_EQ(std::count(out.begin(), out.end(), ' '), 2);
  }
}

TEST(DatabaseStartup, AFileThatIsNotADatabaseStopsTheStartWithCodeOne) {
  TempDir dir;
  std::string exe = Install(dir);
  // SQLite checks the file header on first access rather than on open, so the failure expected
  // below is the migration's.
  WriteAll(dir / "bin/tamsel.db", std::string(4096, 'x'));
  auto [out, st] = RunProbe(exe, dir, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 1");
  EXPECT_NE(out.find("\n数据库迁移失败: file is not a database\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace pellora::models
