/*
 * Checks folder flushing on a real temporary folder, and the name and path functions through
 * tables of input and expected result. The tables hold boundary cases such as length limits,
 * reserved names with extensions, mixed separators and paths that climb above the top.
 */
#include "netdisk/internal/names/names.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "netdisk/internal/names/files.h"

namespace netdisk::names {
namespace {

// The path layer holds folders as O_PATH descriptors, which fsync refuses: every rename's
// folder flush (uploads, the recycle bin, S3 writes) was skipped without a word.
TEST(SyncDir, FlushesAFolderHeldForLookupsOnly) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/syncdir-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // O_RDONLY passes the first fsync; O_PATH gets EBADF from it and so drives the reopening branch
  // of SyncDir.
  for (int flags : {O_RDONLY, O_PATH}) {
    const int fd = ::open(dir, flags | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto st = SyncDir(fd);
    EXPECT_TRUE(st) << flags << ": " << st.error().Message();
    ::close(fd);
  }
  ::rmdir(dir);
}

TEST(Valid, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The \x7f literal is split from b because a hex escape would take the b as another digit, and
  // the text holding a NUL is given its length so that it is not cut after one byte.
  const std::vector<Case> cases = {
      {"report.pdf", true},  {"console", true},       {"com0", true},          {"lpt10", true},
      {std::string(255, 'a'), true},                  {std::string(256, 'a'), false},
      {"", false},           {".", false},            {"..", false},           {"CON", false},
      {"con.txt", false},    {"Com1.tar.gz", false},  {"a.", false},           {"a ", false},
      {"a<b", false},        {"a>b", false},          {"a:b", false},          {"a\"b", false},
      {"a|b", false},        {"a?b", false},          {"a*b", false},          {"a\\b", false},
      {"a/b", false},        {"a\tb", false},         {"a\nb", false},         {"a\x7f" "b", true},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.name), c.ok) << c.name;
  // The limit counts bytes, so 100 characters of three bytes each are too long.
  std::string three;
  for (int i = 0; i < 100; ++i) three += "\xe4\xb8\xad";  // 300 bytes in 100 characters
  EXPECT_FALSE(Valid(three));
}

TEST(Sanitize, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\report.pdf", "report.pdf"}, {"  a/b/  ", "b"}, {"dir/", "dir"},
      {"", ""}, {"///", ""}, {"../x.txt", "x.txt"}, {"..", ""}, {"a/CON", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sanitize(in), want) << in;
}

TEST(CleanRooted, ClampsAtTheTop) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/../../x", "x"}, {"../x", "x"}, {"a/./b", "a/b"}, {"a/../b", "b"}, {"//a//b/", "a/b"},
      {"", ""},          {"/", ""},     {"a/..", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRooted(in), want) << in;
}

}  // namespace
}  // namespace netdisk::names
