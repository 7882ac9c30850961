// Outside addresses from the page (quick-access entries come from the cloud): what is opened,
// and as whom. A stand-in xdg-open early in PATH writes down its user, HOME and argument.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/app/shell/bridge.h"
#include "tests/support/files.h"

namespace pellora::app {
namespace {

namespace ts = ::vendral::testsupport;
namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class OpenURLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user runs the stand-in and writes its record: the folder is open to all.
    fs::permissions(dir_.path(), fs::perms::all);
    ts::WriteAll(dir_ / "xdg-open", "#!/bin/sh\nprintf '%s %s %s\\n' \"$(id -u)\" \"$HOME\" \"$1\" >> '" +
                                        (dir_ / "opened") + "'\n");
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  }
  std::string Opened() const { return fs::exists(dir_ / "opened") ? ts::ReadAll(dir_ / "opened") : ""; }

  ts::TempDir dir_;
  ScopedEnv path_{"PATH", dir_.path() + ":" + std::getenv("PATH")};
};

TEST(DesktopUser, RootOpensOnlyForTheUserWhoStartedIt) {
  struct {
    const char* name;
    uid_t euid;
    const char *pkexec, *sudo;
    std::optional<uid_t> want;  // nullopt: refused; 0: the process's own user
  } cases[] = {
      {"not root", 1000, nullptr, "65534", 0},
      {"root by sudo", 0, nullptr, "65534", 65534},
      {"root by pkexec", 0, "65534", "0", 65534},
      {"root, no desktop user", 0, nullptr, nullptr, std::nullopt},
      {"root by sudo from root", 0, nullptr, "0", std::nullopt},
      {"empty", 0, "", "", std::nullopt},
      {"not a number", 0, nullptr, "65534x", std::nullopt},
      {"negative", 0, nullptr, "-1", std::nullopt},
      {"out of range", 0, nullptr, "99999999999", std::nullopt},
      {"no such user", 0, nullptr, "3999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DesktopUserFor(c.euid, c.pkexec, c.sudo);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(got->has_value(), *c.want != 0) << c.name;
    if (*got) {
      EXPECT_EQ((*got)->uid, *c.want) << c.name;
      EXPECT_EQ((*got)->name, "nobody") << c.name;
    }
  }
}

TEST_F(OpenURLTest, OnlyWebAddressesAndNeverAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ScopedEnv pkexec("PKEXEC_UID", std::nullopt);

  // Whatever else the cloud or a page names is not handed to xdg-open at all.
  {
    ScopedEnv sudo("SUDO_UID", "65534");
    for (const char* url : {"file:///etc/passwd", "mailto:a@b.example", "javascript:alert(1)", "smb://host/share",
                            "-e http://x", "HTTPS://upper.example", ""}) {
      auto st = OpenURL(url);
      ASSERT_FALSE(st) << url;
      EXPECT_EQ(st.error().What(), std::string("refused address: ") + url);
    }
    EXPECT_EQ(Opened(), "");
  }

  // As root without a desktop user: nothing runs.
  {
    ScopedEnv sudo("SUDO_UID", std::nullopt);
    auto st = OpenURL("https://a.example/x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "not opened as root: no desktop user to open it as (PKEXEC_UID, SUDO_UID)");
    EXPECT_EQ(Opened(), "");
  }

  // As root started by sudo: the browser runs as that user, in their home.
  ScopedEnv sudo("SUDO_UID", "65534");
  ASSERT_TRUE(OpenURL("https://a.example/x?q=1 2"));
  ASSERT_TRUE(OpenURL("http://192.168.1.1"));
  EXPECT_EQ(Opened(), "65534 /nonexistent https://a.example/x?q=1 2\n65534 /nonexistent http://192.168.1.1\n");
}

}  // namespace
}  // namespace pellora::app
