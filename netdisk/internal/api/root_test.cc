/*
 * Checks path normalisation on plain strings, then the Root accessors on real temporary
 * directories. The two Root tests build a shared folder `files` beside a folder `outside` and
 * plant symlinks between them. The first expects lookups and directory creation to refuse a path
 * that leads out through a link, the second expects tree sizing and removal to treat a link as an
 * entry of its own.
 */
#include "netdisk/internal/api/root.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "netdisk/internal/api/errors.h"
#include "tests/support/files.h"

namespace netdisk::api {
namespace {

using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

TEST(Paths, LexicalForms) {
  for (const char* p : {"../../x", "/../x", "..\\x", "x/", "./x"}) EXPECT_EQ(*ResolveRel(p), "x") << p;
  EXPECT_EQ(*ResolveRel(""), "");
  EXPECT_EQ(*ResolveRel("/"), "");
  // The explicit length keeps the NUL inside the string; a plain literal would end at "a" and pass
  // as a valid name.
  EXPECT_TRUE(ResolveRel(std::string("a\0b", 3)).error().Is(ErrInvalid));
  // Creating is stricter than looking up, and the message quotes the offending component, not the
  // whole path.
  auto bad = ResolveCreatePath("a/b./c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid argument: invalid name \"b.\"");
  EXPECT_EQ(ResolveCreatePath("docs/CON.txt").error().Message(), "invalid argument: invalid name \"CON.txt\"");
  EXPECT_EQ(*ResolveCreatePath("docs/"), "docs");
  EXPECT_EQ(NormalizeRel("\\a\\.\\b\\"), "a/b");
  EXPECT_EQ(NormalizeRel("/"), ".");
  EXPECT_EQ(DirOf("a/b/c.txt"), "a/b");
  EXPECT_EQ(DirOf("c.txt"), "");
  EXPECT_EQ(JoinRel("\\a\\", "n"), "a/n");
  EXPECT_EQ(JoinRel(".", "n"), "n");
}

TEST(Root, LinksLeavingTheRootAreRefusedLinksInsideWork) {
  TempDir d;
  std::filesystem::create_directories(d / "files/in/deep");
  std::filesystem::create_directories(d / "outside");
  WriteAll(d / "files/in/deep/f.txt", "inside");
  WriteAll(d / "outside/secret", "secret");
  std::filesystem::create_symlink(d / "outside", d / "files/abs");
  // A relative target is read from the link's own folder, so the first ".." already leaves the
  // root.
  std::filesystem::create_symlink("../../outside", d / "files/rel");
  std::filesystem::create_symlink("rel", d / "files/chain");
  std::filesystem::create_symlink("in/deep", d / "files/ok");
  // This one climbs to `in` and comes back down, so it stays inside; the size 6 expected below is
  // the length of "inside".
  std::filesystem::create_symlink("../deep/f.txt", d / "files/in/deep/up");
  auto root = Root::Open(d / "files");
  ASSERT_TRUE(root);
  for (const char* p : {"abs/secret", "rel/secret", "chain/secret", "rel"}) {
    auto st = root->Stat(p);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().Is(ErrEscapes)) << p << ": " << st.error().Message();
  }
  EXPECT_TRUE(root->Stat("ok/f.txt"));
  EXPECT_EQ(root->Stat("in/deep/up")->size, 6);
  EXPECT_TRUE(root->MkdirAll("abs/new").error().Is(ErrEscapes));
  // The refusal must come before the side effect, so the directory must not have been made.
  EXPECT_FALSE(std::filesystem::exists(d / "outside/new"));
  EXPECT_TRUE(root->Stat("missing").error().Is(ErrNotFound));
  EXPECT_EQ(root->Stat("")->name, ".");
}

TEST(Root, RemovalAndWalksNeverFollowLinks) {
  TempDir d;
  std::filesystem::create_directories(d / "files/dir/sub");
  std::filesystem::create_directories(d / "outside");
  WriteAll(d / "outside/keep", "keep");
  WriteAll(d / "files/dir/sub/a", "abc");
  std::filesystem::create_symlink(d / "outside", d / "files/dir/link");
  auto root = *Root::Open(d / "files");
  int64_t size = TreeSize(root.Fd(), "dir");
  // "abc" gives 3, and the link adds the length of its target path. Following it would have
  // counted the 4 bytes of `keep` instead.
  EXPECT_EQ(size, 3 + static_cast<int64_t>((d / "outside").size()));
  ASSERT_TRUE(RemoveAllAt(root.Fd(), "dir"));
  EXPECT_FALSE(std::filesystem::exists(d / "files/dir"));
  EXPECT_EQ(vendral::testsupport::ReadAll(d / "outside/keep"), "keep");
}

}  // namespace
}  // namespace netdisk::api
