/*
 * Runs the executable check on small files made in a temporary folder. The table compares whole
 * error messages, so a change of wording in the check fails here too. The hash expected of
 * FileSHA256 comes from the sha256sum program, and the same value then serves to build the good
 * manifests. A separate test covers a manifest that exists but cannot be read.
 */
#include "internal/app/vendral/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace pellora::vendral {
namespace {

using ::vendral::testsupport::TempDir;
using ::vendral::testsupport::WriteAll;

// An ELF file of some size, and its hash from an independent tool.
std::string Sha256Sum(const std::string& path) {
  // The output begins with the hash, 64 hexadecimal digits, and the file name follows.
  std::string out = ::vendral::testsupport::Output({"sha256sum", path});
  return out.substr(0, 64);
}

TEST(VerifySubprocessFile, Table) {
  TempDir dir;
  const std::string exe = dir / "Pellora";
  // The body makes the file 5004 bytes long; nothing after the four magic bytes has to be real
  // ELF, as the check does not look further.
  WriteAll(exe, std::string("\x7f" "ELF", 4) + std::string(5000, 'x'));
  const std::string sum = Sha256Sum(exe);
  ASSERT_EQ(sum.size(), 64u);
  auto actual = FileSHA256(exe);
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(*actual, sum);

  std::filesystem::create_directory(dir / "folder");
  WriteAll(dir / "empty", "");
  WriteAll(dir / "script", "#!/bin/sh\necho hi\n");
  // One byte passes the test for an empty file and then fails while the header is read.
  WriteAll(dir / "tiny", "\x7f");

  struct Case {
    std::string name;
    std::string path;
    std::string manifest;  // written beside `path` when not "-"
    std::string want;      // empty: accepted
  };
  // Has the right length but other digits, so only the comparison of hashes can refuse it.
  const std::string wrong(64, 'a');
  std::string upper = sum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"none", dir / "missing", "-", "文件不存在: " + (dir / "missing")},
      {"folder", dir / "folder", "-", "不是常规文件: " + (dir / "folder")},
      {"empty", dir / "empty", "-", "文件为空: " + (dir / "empty")},
      {"not ELF", dir / "script", "-", "不是有效的 Linux 可执行文件（ELF 头缺失）: " + (dir / "script")},
      {"short header", dir / "tiny", "-", "读取文件头失败: unexpected EOF"},
      {"no manifest", exe, "-", ""},
      {"manifest empty", exe, "  \n", "读取哈希清单失败: 清单为空: " + exe + ".sha256"},
      {"manifest wrong", exe, wrong,
       "文件完整性校验失败（哈希不匹配，可能损坏或被篡改）: 期望 aaaaaaaaaaaa..., 实际 " + sum.substr(0, 12) + "..."},
      {"upper case", exe, upper, ""},
      {"hash  name", exe, sum + "  Pellora\n", ""},
      {"plain hash", exe, sum + "\n", ""},
  };
  for (const Case& tc : cases) {
    // Several cases share `exe`, so the manifest of the case before must go first; otherwise a
    // case marked "-" would be judged by it.
    std::filesystem::remove(tc.path + ".sha256");
    if (tc.manifest != "-") WriteAll(tc.path + ".sha256", tc.manifest);
    auto st = VerifySubprocessFile(tc.path);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().What();
    } else {
      // Stops the test on success, because the next line reads an error that would not be there.
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().What(), tc.want) << tc.name;
    }
  }
}

TEST(VerifySubprocessFile, UnreadableManifestIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a manifest that is a folder";
  TempDir dir;
  const std::string exe = dir / "Pellora";
  WriteAll(exe, std::string("\x7f" "ELF", 4) + "body");
  // The error must differ from ENOENT, which the check takes as "no manifest" and accepts.
  std::filesystem::create_directory(exe + ".sha256");  // exists, but cannot be read as a file
  auto st = VerifySubprocessFile(exe);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared; the system's own error text follows it.
  EXPECT_TRUE(st.error().What().starts_with("读取哈希清单失败: read " + exe + ".sha256: ")) << st.error().What();
}

}  // namespace
}  // namespace pellora::vendral
