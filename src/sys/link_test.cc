/*
 * Exercises metadata, hard links, copies and listings on real files in temporary directories, with
 * a loop mount as the second filesystem for the cross-device case. Failures are checked by error
 * code, and for some also by the exact message. The copy tests also look at what is left on disk:
 * mode, content, and whether a refused copy touched anything.
 */
#include "sys/link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/files.h"
#include "testing/loop_mount.h"

namespace zavik::sys {
namespace {

using zavik::testing::LoopMount;
using zavik::testing::TempDir;
using zavik::testing::WriteFile;

TEST(LinkTest, StatDescribesFilesAndLinks) {
  TempDir tmp("link");
  const std::string file = tmp.Sub("file");
  WriteFile(file, "12345", 0604);
  std::filesystem::create_symlink(file, tmp.Sub("sym"));

  auto st = Stat(tmp.Sub("sym"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->SizeBytes, 5);
  EXPECT_EQ(st->Permissions(), 0604u);
  // A symbolic link does not add to the link count of its target; only hard links do.
  EXPECT_EQ(st->Links, 1u);
  EXPECT_FALSE(IsZero(st->ModifiedAt));

  auto lst = Lstat(tmp.Sub("sym"));
  ASSERT_TRUE(lst) << lst.error().message();
  EXPECT_FALSE(lst->IsRegular());
  // The symbolic link has an inode of its own, while st describes the file it points to.
  EXPECT_FALSE(lst->SameFile(*st));

  auto missing = Stat(tmp.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "stat " + tmp.Sub("missing") + ": no such file or directory");
}

TEST(LinkTest, LinkSharesTheInodeAndRefusesAnExistingName) {
  TempDir tmp("link");
  WriteFile(tmp.Sub("a"), "data", 0640);
  ASSERT_TRUE(Link(tmp.Sub("a"), tmp.Sub("b")));
  auto a = Stat(tmp.Sub("a"));
  auto b = Stat(tmp.Sub("b"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->SameFile(*b));
  // Both names count, and either one reports the total.
  EXPECT_EQ(b->Links, 2u);

  auto again = Link(tmp.Sub("a"), tmp.Sub("b"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(std::errc::file_exists));

  ASSERT_TRUE(RemoveFile(tmp.Sub("b")));
  EXPECT_FALSE(Exists(tmp.Sub("b")));
  // The name is already gone, so a second removal is an error and not a silent success.
  EXPECT_TRUE(RemoveFile(tmp.Sub("b")).error().IsNotFound());
}

// Needs a second filesystem: the test fails when loop mounts are unavailable.
TEST(LinkTest, CrossDeviceLinkIsTellableAndCopyTakesExactMode) {
  TempDir tmp("link");
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  const std::string src = tmp.Sub("src");
  // 3145739 bytes: not a multiple of the 1 MiB buffer of the read and write fallback, so a copy
  // that takes that way must also handle a short last block.
  std::string content(3 * (1 << 20) + 11, 'x');
  WriteFile(src, content, 0755);
  const std::string dst = (*fs)->MountPoint() + "/dst";

  auto link = Link(src, dst);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(std::errc::cross_device_link)) << link.error().message();

  // An existing, more permissive destination is truncated and narrowed too.
  WriteFile(dst, std::string(10 << 20, 'y'), 0777);
  ::umask(0077);
  // dst exists already, so the mode given to open has no effect and the bits come from fchmod. The
  // umask would turn 0640 into 0600 if it applied.
  auto copied = CopyFile(src, dst, 0640);
  ::umask(0022);
  ASSERT_TRUE(copied) << copied.error().message();
  auto st = Stat(dst);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Permissions(), 0640u);
  // dst held 10 MiB before. Without truncation, 7340021 bytes of 'y' would follow the copied
  // content.
  EXPECT_EQ(*ReadFile(dst), content);
}

TEST(LinkTest, CopyRefusesSymbolicLinksAndMissingSources) {
  TempDir tmp("link");
  WriteFile(tmp.Sub("secret"), "secret", 0640);
  std::filesystem::create_symlink(tmp.Sub("secret"), tmp.Sub("sym"));

  auto viaLink = CopyFile(tmp.Sub("sym"), tmp.Sub("out"), 0640);
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().Is(std::errc::too_many_symbolic_link_levels));
  // The source is refused before the destination is opened, so no empty file appears.
  EXPECT_FALSE(Exists(tmp.Sub("out")));

  auto ontoLink = CopyFile(tmp.Sub("secret"), tmp.Sub("sym"), 0640);
  ASSERT_FALSE(ontoLink);
  // O_TRUNC must not reach the target through the link, or this file would now be empty.
  EXPECT_EQ(*ReadFile(tmp.Sub("secret")), "secret");

  auto missing = CopyFile(tmp.Sub("missing"), tmp.Sub("out"), 0640);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(LinkTest, ReadDirNames) {
  TempDir tmp("link");
  WriteFile(tmp.Sub("f"), "", 0640);
  ASSERT_TRUE(MkdirAll(tmp.Sub("d")));
  auto names = ReadDirNames(tmp.path());
  ASSERT_TRUE(names) << names.error().message();
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "f"}));

  auto missing = ReadDirNames(tmp.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Sub("none") + ": no such file or directory");
}

}  // namespace
}  // namespace zavik::sys
