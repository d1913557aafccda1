/*
 * Builds real directory trees in a temporary directory and checks what MeasureTree reports for
 * them. Expected sizes come from the st_blocks of the same files, read through lstat, so the
 * figures hold whatever block size the filesystem uses. One test compares a complete walk with an
 * exact sum; the other shrinks one bound at a time and expects an incomplete result.
 */
#include "sys/tree_usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace zavik::sys {
namespace {

using zavik::testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

// Writes whole chunks of 64 KiB, so the file is n rounded up to a chunk: 1 MiB takes 16 of them.
// Real bytes are needed, as a file only extended in length would have few blocks.
void writeBytes(const std::string& path, uint64_t n) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk(64 * 1024, 'x');
  for (uint64_t done = 0; done < n; done += chunk.size()) out << chunk;
}

uint64_t allocated(const std::string& path) {
  // lstat, not stat, so that a symbolic link counts its own blocks and not its target's. st_blocks
  // is in units of 512 bytes.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// What a job can do to look smaller or larger than it is: links to files
// outside, several names of one file, sparse files, FIFOs and deep trees.
TEST(MeasureTreeTest, CountsWhatTheTreeHoldsOnDiskOnce) {
  TempDir tmp("tree");
  const std::string root = tmp.Sub("job");
  ASSERT_TRUE(MkdirAll(root + "/a/b"));
  writeBytes(root + "/a/b/data", 2 * kMiB);
  writeBytes(tmp.Sub("outside"), 8 * kMiB);
  ASSERT_EQ(::symlink(tmp.Sub("outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::link((root + "/a/b/data").c_str(), (root + "/again").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  {
    std::ofstream sparse(root + "/sparse", std::ios::binary);
    // One byte at an offset of 1 TiB: the length is huge, the blocks few. The scope closes the
    // stream, so the byte is written before the walk.
    sparse.seekp(1ll << 40);
    sparse << 'x';
  }
  auto dir = Directory::Open(root);
  ASSERT_TRUE(dir);
  auto used = MeasureTree(*dir, UINT64_MAX, 1000);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_TRUE(used->complete);
  EXPECT_EQ(used->entries, 7u);  // a, a/b, a/b/data, link, again, fifo, sparse
  // The root's own blocks belong to the sum although the root is not among the 7 entries. "again"
  // is missing because it is a second name of data.
  const uint64_t want = allocated(root) + allocated(root + "/a") + allocated(root + "/a/b") +
                        allocated(root + "/a/b/data") + allocated(root + "/link") +
                        allocated(root + "/fifo") + allocated(root + "/sparse");
  EXPECT_EQ(used->bytes, want);
  // The 2 MiB of data fit below this once. Counted twice they would be 4 MiB, and following the
  // link would add 8.
  EXPECT_LT(used->bytes, 3 * kMiB);
}

TEST(MeasureTreeTest, StopsAtItsBounds) {
  TempDir tmp("tree");
  const std::string root = tmp.Sub("job");
  std::string deep = root;
  // Ten nested directories and four files make 14 entries, so each case below has something left
  // to cut off.
  for (int i = 0; i < 10; ++i) deep += "/d";
  ASSERT_TRUE(MkdirAll(deep));
  for (int i = 0; i < 4; ++i) writeBytes(root + "/f" + std::to_string(i), kMiB);
  auto dir = Directory::Open(root);
  ASSERT_TRUE(dir);

  auto whole = MeasureTree(*dir, UINT64_MAX, 1000);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->complete);
  EXPECT_GE(whole->bytes, 4 * kMiB);

  struct Case {
    const char* name;
    uint64_t stopAbove;
    uint64_t maxEntries;
    int maxDepth;
  } cases[] = {
      {"bytes", 2 * kMiB, 1000, 64},
      {"entries", UINT64_MAX, 3, 64},
      {"depth", UINT64_MAX, 1000, 4},
  };
  for (const auto& c : cases) {
    auto part = MeasureTree(*dir, c.stopAbove, c.maxEntries, c.maxDepth);
    ASSERT_TRUE(part) << c.name;
    EXPECT_FALSE(part->complete) << c.name;
    EXPECT_LE(part->entries, whole->entries) << c.name;
  }
  // The walk stops only after passing the bound, so a caller can tell "too large" by comparing
  // bytes with its limit.
  auto over = MeasureTree(*dir, 2 * kMiB, 1000);
  EXPECT_GT(over->bytes, 2 * kMiB);
}

}  // namespace
}  // namespace zavik::sys
