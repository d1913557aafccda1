#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/files.h"
#include "workspace/testing/storage_fixture.h"
#include "workspace/workspace.h"

namespace zavik::workspace {
namespace {

using testing::WorkspaceStorageTest;
using zavik::testing::ListDir;
using zavik::testing::WriteFile;

// What a daemon killed while publishing leaves: temporaries of the manifest
// and of copies. A file the manifest lists is kept whatever its name, and so
// is every copy of a folder whose manifest cannot be read.
TEST_F(WorkspaceStorageTest, StaleTemporariesAreRemovedFromEveryJobFolder) {
  const std::string jobs = root_ + "/workspaces/lab/projects/rna/jobs";
  Manifest m;
  m.JobID = "job-1";
  m.Outputs = {Artifact{"odd.tmp.abcdefgh", "output", 1, std::string(64, '0'),
                        "outputs/odd.tmp.abcdefgh"}};
  WriteFile(jobs + "/job-1/manifest.json", EncodeIndented(ToJson(m)));
  for (const char* rel : {"manifest.json.tmp.ab12cd34", "inputs/input.fastq.tmp.00000000",
                          "outputs/output.fastq.tmp.zz99zz99", "outputs/odd.tmp.abcdefgh",
                          "outputs/output.fastq", "notes.tmp.abcdefgh"}) {
    WriteFile(jobs + "/job-1/" + rel, "x");
  }
  // Nothing published yet: every copy's temporary is stale.
  WriteFile(jobs + "/job-2/outputs/fastp.log.tmp.abcdefgh", "x");
  // A manifest that cannot be read: the copies are kept, its temporary not.
  WriteFile(jobs + "/job-3/manifest.json", "{broken");
  WriteFile(jobs + "/job-3/manifest.json.tmp.abcdefgh", "x");
  WriteFile(jobs + "/job-3/outputs/fastp.log.tmp.abcdefgh", "x");
  // A link planted in the tree is not followed.
  const std::string outside = tmp_.Sub("outside");
  WriteFile(outside + "/jobs/job-9/manifest.json.tmp.abcdefgh", "x");
  std::filesystem::create_directory_symlink(outside, root_ + "/workspaces/lab/projects/linked");

  auto removed = RemoveStaleTemporaries(dataDir(), env());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 5);
  EXPECT_EQ(ListDir(jobs + "/job-1"),
            (std::vector<std::string>{"inputs", "manifest.json", "notes.tmp.abcdefgh", "outputs"}));
  EXPECT_TRUE(ListDir(jobs + "/job-1/inputs").empty());
  EXPECT_EQ(ListDir(jobs + "/job-1/outputs"),
            (std::vector<std::string>{"odd.tmp.abcdefgh", "output.fastq"}));
  EXPECT_TRUE(ListDir(jobs + "/job-2/outputs").empty());
  EXPECT_EQ(ListDir(jobs + "/job-3"), (std::vector<std::string>{"manifest.json", "outputs"}));
  EXPECT_EQ(ListDir(jobs + "/job-3/outputs"),
            (std::vector<std::string>{"fastp.log.tmp.abcdefgh"}));
  EXPECT_EQ(ListDir(outside + "/jobs/job-9"),
            (std::vector<std::string>{"manifest.json.tmp.abcdefgh"}));

  // Once swept, nothing more; without usable storage, nothing to sweep.
  EXPECT_EQ(RemoveStaleTemporaries(dataDir(), env()).value_or(-1), 0);
  ASSERT_TRUE(fs_->Unmount());
  EXPECT_EQ(RemoveStaleTemporaries(dataDir(), env()).value_or(-1), 0);
}

// Nested outputs leave their temporaries in directories below "outputs";
// those are swept too, to a bounded depth and never through a link.
TEST_F(WorkspaceStorageTest, StaleTemporariesOfNestedCopiesAreRemoved) {
  const std::string job = root_ + "/workspaces/lab/projects/rna/jobs/job-1";
  Manifest m;
  m.JobID = "job-1";
  m.Outputs = {Artifact{"out/odd.tmp.abcdefgh", "output", 1, std::string(64, '0'),
                        "outputs/out/odd.tmp.abcdefgh"}};
  WriteFile(job + "/manifest.json", EncodeIndented(ToJson(m)));
  std::string deepest = job + "/outputs";
  for (int level = 1; level <= 17; ++level) deepest += "/d";
  for (const char* rel :
       {"outputs/out/sample.bam.tmp.abcdefgh", "outputs/out/a/b/c.bam.tmp.00000000",
        "outputs/out/odd.tmp.abcdefgh", "outputs/out/sample.bam", "inputs/in/r.fq.tmp.zz99zz99"}) {
    WriteFile(job + "/" + rel, "x");
  }
  WriteFile(sys::Dir(deepest) + "/at-the-bound.tmp.abcdefgh", "x");
  WriteFile(deepest + "/too-deep.tmp.abcdefgh", "x");
  const std::string outside = tmp_.Sub("outside");
  WriteFile(outside + "/planted.tmp.abcdefgh", "x");
  std::filesystem::create_directory_symlink(outside, job + "/outputs/linked");

  auto removed = RemoveStaleTemporaries(dataDir(), env());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 4);
  EXPECT_EQ(ListDir(job + "/outputs/out"),
            (std::vector<std::string>{"a", "odd.tmp.abcdefgh", "sample.bam"}));
  EXPECT_TRUE(ListDir(job + "/outputs/out/a/b").empty());
  EXPECT_TRUE(ListDir(job + "/inputs/in").empty());
  EXPECT_EQ(ListDir(sys::Dir(deepest)), (std::vector<std::string>{"d"}));
  EXPECT_EQ(ListDir(deepest), (std::vector<std::string>{"too-deep.tmp.abcdefgh"}));
  EXPECT_EQ(ListDir(outside), (std::vector<std::string>{"planted.tmp.abcdefgh"}));
}

}  // namespace
}  // namespace zavik::workspace
