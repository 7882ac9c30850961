// The choice of each child's executable between its copy beside the program and its mirror in
// the data folder, the mirroring itself, and the TUN device check.
#include "cmd/startup.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/testdata/app_log_capture.h"
#include "internal/app/vendral/verify.h"
#include "tests/support/files.h"

namespace pellora::cmd {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;

// Two different real ELF programs and a damaged file.
const std::string kGood = ts::ReadAll("/bin/true");
const std::string kOther = ts::ReadAll("/bin/false");
// Not an ELF file, so verification is expected to reject it.
const std::string kDamaged = "MZ not a program";

// Hashes with the same function that syncCopyToData uses, so the digests have the form it
// compares.
std::string Sum(const std::string& data) {
  ts::TempDir d;
  ts::WriteAll(d.path() + "/f", data);
  return *vendral::FileSHA256(d.path() + "/f");
}

// ReplaceFile creates its new file while the old one still exists, so a rewritten file must have
// another inode number; an equal number shows that it was left alone. Returns 0 for a missing
// path.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ChildChoice : public ::testing::Test {
 protected:
  void Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    ts::WriteAll(path, data);
    ::chmod(path.c_str(), 0755);
  }
  // Declared before paths_, whose initialiser reads its path.
  ts::TempDir dir_;
  ChildPaths paths_ = CoreDaemonPaths(dir_.path());
};

TEST_F(ChildChoice, LayoutBelowTheProgramAndTheDataFolder) {
  EXPECT_EQ(paths_.primary, dir_.path() + "/core/vendral_subprocess");
  EXPECT_EQ(paths_.mirror, dir_.path() + "/data/bin/core/vendral_subprocess");
  auto t = TunnelHelperPaths(dir_.path());
  EXPECT_EQ(t.primary, dir_.path() + "/tunnel/osselhost");
  EXPECT_EQ(t.mirror, dir_.path() + "/data/bin/tunnel/osselhost");
}

// Each case lays out its files, runs ChooseChild once and checks the path, the mirror's content
// and the log. When the primary passes, the mirror becomes kGood; when it fails, the mirror stays
// as it was laid out, good or damaged. In the fourth case the primary is a sound program whose
// manifest holds the digest of kOther, so the mismatch alone rejects it.
TEST_F(ChildChoice, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> primary, primaryManifest, mirror, mirrorManifest;
    bool choosesMirror;
    std::optional<std::string> mirrorAfter;  // the mirror's content afterwards
    const char* log;                          // a part of the log
  };
  const Case cases[] = {
      {"primary good, no mirror: mirrored", kGood, std::nullopt, std::nullopt, std::nullopt, false, kGood,
       "已同步镜像: "},
      {"primary good, stale mirror: refreshed", kGood, std::nullopt, kOther, std::nullopt, false, kGood, "已同步镜像: "},
      {"primary damaged, good mirror: the mirror", kDamaged, std::nullopt, kGood, std::nullopt, true, kGood,
       "主程序同目录 vendral 可执行文件不可用("},
      {"primary not its manifest, good mirror: the mirror", kGood, Sum(kOther), kGood, Sum(kGood), true, kGood,
       "回退使用数据目录副本: "},
      {"nothing usable: the primary, retried", std::nullopt, std::nullopt, kDamaged, std::nullopt, false, kDamaged,
       "未找到可用的 vendral 可执行文件: 主程序目录("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, as a remaining mirror or manifest would change the choice.
    fs::remove_all(dir_.path() + "/core");
    fs::remove_all(dir_.path() + "/data");
    if (c.primary) Put(paths_.primary, *c.primary);
    if (c.primaryManifest) Put(paths_.primary + ".sha256", *c.primaryManifest);
    if (c.mirror) Put(paths_.mirror, *c.mirror);
    if (c.mirrorManifest) Put(paths_.mirror + ".sha256", *c.mirrorManifest);
    pkg::testing::AppLogCapture log;
    EXPECT_EQ(ChooseChild(paths_, "vendral", "P2P 功能"), c.choosesMirror ? paths_.mirror : paths_.primary);
    EXPECT_EQ(ts::ReadAll(paths_.mirror), c.mirrorAfter.value_or("")) << "mirror content";
    EXPECT_TRUE(log.Has(c.log)) << log.Text();
    // Only the first two cases go on: there syncCopyToData wrote the mirror, and its mode must be
    // the full 0755 whatever the umask.
    if (!c.mirrorAfter || *c.mirrorAfter != kGood || c.choosesMirror) continue;
    struct stat st {};
    ASSERT_EQ(::stat(paths_.mirror.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // The last case names the feature that waits for the program.
  pkg::testing::AppLogCapture log;
  // Neither copy of the tunnel helper was put in this folder, so both checks fail and the error
  // line is written.
  ChooseChild(TunnelHelperPaths(dir_.path()), "frpc", "隧道功能");
  EXPECT_TRUE(log.Has("，隧道功能暂不可用并将持续重试")) << log.Text();
}

TEST_F(ChildChoice, AnUnchangedMirrorAndManifestAreNotRewritten) {
  Put(paths_.primary, kGood);
  Put(paths_.primary + ".sha256", Sum(kGood) + "\n");
  // This first run creates both files; the next one must find nothing to do.
  ASSERT_TRUE(syncCopyToData(paths_.primary, paths_.mirror));
  EXPECT_EQ(ts::ReadAll(paths_.mirror + ".sha256"), Sum(kGood) + "\n");
  // Same content in another case and spacing counts as the same manifest.
  std::string upper = Sum(kGood);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Put(paths_.mirror + ".sha256", "  " + upper);
  const ino_t exe = Inode(paths_.mirror), manifest = Inode(paths_.mirror + ".sha256");
  pkg::testing::AppLogCapture log;
  ASSERT_TRUE(syncCopyToData(paths_.primary, paths_.mirror));
  EXPECT_EQ(Inode(paths_.mirror), exe);
  EXPECT_EQ(Inode(paths_.mirror + ".sha256"), manifest);
  EXPECT_FALSE(log.Has("已同步镜像")) << log.Text();

  // A stale manifest beside the mirror is replaced, the executable left alone.
  Put(paths_.mirror + ".sha256", Sum(kOther));
  // The manifest is compared on its own, even when the executables match, so only it gets a new
  // file.
  ASSERT_TRUE(syncCopyToData(paths_.primary, paths_.mirror));
  EXPECT_EQ(Inode(paths_.mirror), exe);
  EXPECT_EQ(ts::ReadAll(paths_.mirror + ".sha256"), Sum(kGood) + "\n");
  // No temporary files are left behind.
  size_t files = 0;
  // The executable and its manifest make two; a leftover temporary file would be a third.
  for (const auto& e : fs::directory_iterator(fs::path(paths_.mirror).parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(ChildChoice, MirroringFailures) {
  auto missing = syncCopyToData(dir_.path() + "/nope", paths_.mirror);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "源文件不存在: " + dir_.path() + "/nope");

  // The mirror's folder cannot be made: a file sits where it should be.
  Put(paths_.primary, kGood);
  // create_directories needs data to be a folder, so it fails there before a file is opened for
  // writing.
  ts::WriteAll(dir_.path() + "/data", "x");
  auto blocked = syncCopyToData(paths_.primary, paths_.mirror);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message().rfind("创建目录失败: ", 0), 0u) << blocked.error().Message();

  // A failed mirroring is only logged; the primary is still chosen.
  pkg::testing::AppLogCapture log;
  EXPECT_EQ(ChooseChild(paths_, "vendral", "P2P 功能"), paths_.primary);
  EXPECT_TRUE(log.Has("同步 vendral 数据目录镜像失败: 创建目录失败: ")) << log.Text();
}

// Root, a plain user, and a plain user holding CAP_NET_ADMIN, each in a child process.
TEST(AdminCheck, RootOrNetAdmin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  EXPECT_TRUE(isAdmin());
  // Giving up root cannot be undone and would affect the tests that follow, so a child process
  // does it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_KEEPCAPS, 1);
    // The group goes first: once the user id is no longer 0, the right to change groups is gone.
    // PR_SET_KEEPCAPS preserves the permitted capabilities, but the effective set is emptied, so
    // isAdmin should be false next.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
    const bool plain = isAdmin();
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the capabilities over two 32-bit words; bit 12 lies in the first.
    __user_cap_data_struct data[2]{};
    data[0].permitted = data[0].effective = 1u << CAP_NET_ADMIN;
    if (::syscall(SYS_capset, &head, data) != 0) ::_exit(101);
    ::_exit((plain ? 1 : 0) | (isAdmin() ? 2 : 0));
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  // Only 0 | 2 passes. An exit status of 100 or 101 means that the child could not set itself up.
  EXPECT_EQ(WEXITSTATUS(st), 2) << "1: a plain user counted, 2: CAP_NET_ADMIN counted";
}

TEST(TunDevice, MustBeACharacterDevice) {
  ts::TempDir d;
  ts::WriteAll(d.path() + "/tun", "");
  // /dev/null is a character device too, so the test needs no TUN driver.
  EXPECT_TRUE(ensureVendralDLL("/dev/null"));
  auto file = ensureVendralDLL(d.path() + "/tun");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), d.path() + "/tun 不是字符设备");
  auto missing = ensureVendralDLL(d.path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("未找到 " + d.path() + "/none", 0), 0u) << missing.error().Message();
}

}  // namespace
}  // namespace pellora::cmd
