#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "storage/roles.h"
#include "sys/file.h"
#include "sys/link.h"
#include "sys/sha256.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "workspace/digests.h"
#include "workspace/testing/storage_fixture.h"
#include "workspace/workspace.h"

namespace zavik::workspace {
namespace {

using zavik::testing::FileMode;
using zavik::testing::LoopMount;
using testing::WorkspaceStorageTest;
using zavik::testing::WriteFile;

constexpr char kABC[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

const std::vector<std::string> kOutputs = {"output.fastq", "fastp.json", "fastp.html",
                                           "fastp.log"};

// A job directory on the same filesystem as the workspace root, holding an
// input and two of the four outputs.
class PublishTest : public WorkspaceStorageTest {
 protected:
  void SetUp() override {
    WorkspaceStorageTest::SetUp();
    if (HasFatalFailure()) return;
    jobPath_ = fs_->MountPoint() + "/jobs/job-1";
    ASSERT_TRUE(sys::MkdirAll(jobPath_));
    WriteFile(jobPath_ + "/input.fastq", "abc", 0640);
    WriteFile(jobPath_ + "/output.fastq", "processed reads", 0640);
    WriteFile(jobPath_ + "/fastp.log", "log line\n", 0640);
  }

  Result<Manifest> sync(const std::string& status, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
    return SyncJob(dataDir(), "lab", "rna", "job-1", "fastp", status, jobPath_, inputs, outputs,
                   env());
  }
  Result<Manifest> sync(const std::string& status = "completed") {
    return sync(status, {"input.fastq"}, kOutputs);
  }

  std::string published(const std::string& rel) const { return jobDir() + "/" + rel; }
  std::string jobDir() const { return root_ + "/workspaces/lab/projects/rna/jobs/job-1"; }
  std::string manifestText() const {
    auto text = sys::ReadFile(jobDir() + "/manifest.json");
    return text ? *text : "<" + text.error().message() + ">";
  }

  std::string jobPath_;
};

std::vector<std::string> names(const std::vector<Artifact>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.Name);
  return out;
}

TEST_F(PublishTest, SameFilesystemPublishesHardLinksAndManifest) {
  auto m = sync();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->WorkspaceID, "lab");
  EXPECT_EQ(m->ProjectID, "rna");
  EXPECT_EQ(m->JobID, "job-1");
  EXPECT_EQ(m->Tool, "fastp");
  EXPECT_EQ(m->Status, "completed");
  EXPECT_EQ(m->JobPath, jobPath_);
  ASSERT_EQ(m->Inputs.size(), 1u);
  const Artifact& in = m->Inputs[0];
  EXPECT_EQ(in.Name, "input.fastq");
  EXPECT_EQ(in.Kind, "input");
  EXPECT_EQ(in.SizeBytes, 3);
  EXPECT_EQ(in.SHA256, kABC);
  EXPECT_EQ(in.RelativePath, "inputs/input.fastq");
  // Missing outputs are left out; the order given is kept.
  EXPECT_EQ(names(m->Outputs), (std::vector<std::string>{"output.fastq", "fastp.log"}));
  EXPECT_EQ(m->Outputs[1].RelativePath, "outputs/fastp.log");
  EXPECT_EQ(m->Outputs[1].Kind, "output");

  for (const auto& a : {m->Inputs[0], m->Outputs[0], m->Outputs[1]}) {
    auto src = sys::Stat(jobPath_ + "/" + a.Name);
    auto dst = sys::Stat(published(a.RelativePath));
    ASSERT_TRUE(src && dst) << a.Name;
    EXPECT_TRUE(src->SameFile(*dst)) << a.Name;
    EXPECT_EQ(dst->Links, 2u) << a.Name;
  }
  EXPECT_EQ(FileMode(published("inputs")), 0750u);
  EXPECT_EQ(FileMode(published("outputs")), 0750u);
  EXPECT_EQ(FileMode(published("manifest.json")), 0640u);
  EXPECT_FALSE(sys::Exists(published("manifest.json.tmp")));

  // The file holds exactly the returned manifest, and GetJob and ListJobs
  // read it back.
  EXPECT_EQ(manifestText(), EncodeIndented(ToJson(*m)));
  auto got = GetJob(dataDir(), "lab", "rna", "job-1", env());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(EncodeIndented(ToJson(*got)), manifestText());
  auto refs = ListJobs(dataDir(), "lab", "rna", env());
  ASSERT_TRUE(refs && refs->size() == 1u);
  EXPECT_EQ((*refs)[0].Status, "completed");
  EXPECT_EQ((*refs)[0].UpdatedAt, m->UpdatedAt);
}

TEST_F(PublishTest, ManifestWithoutArtifactsHasNoListKeys) {
  auto m = sync("queued", {"missing.fastq"}, {"none.json"});
  ASSERT_TRUE(m) << m.error().message();
  auto doc = ParseJson(manifestText());
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "workspace_id", "project_id", "job_id",
                                            "tool", "status", "job_path", "updated_at"}));
  EXPECT_EQ(manifestText().back(), '\n');
  EXPECT_EQ(manifestText().substr(0, 24), "{\n  \"schema_version\": 1,");
}

TEST_F(PublishTest, SecondSyncKeepsLinksReplacesStaleFilesAndDropsMissing) {
  auto first = sync("running");
  ASSERT_TRUE(first) << first.error().message();
  auto inputBefore = sys::Stat(published("inputs/input.fastq"));
  ASSERT_TRUE(inputBefore);

  // The job rewrites its output (a new file under the same name), and its
  // log disappears.
  WriteFile(jobPath_ + "/output.new", "better reads", 0640);
  std::filesystem::rename(jobPath_ + "/output.new", jobPath_ + "/output.fastq");
  std::filesystem::remove(jobPath_ + "/fastp.log");

  auto second = sync("completed");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(second->Status, "completed");

  auto inputAfter = sys::Stat(published("inputs/input.fastq"));
  ASSERT_TRUE(inputAfter);
  EXPECT_EQ(inputAfter->Inode, inputBefore->Inode);
  EXPECT_EQ(inputAfter->Links, 2u);

  auto src = sys::Stat(jobPath_ + "/output.fastq");
  auto dst = sys::Stat(published("outputs/output.fastq"));
  ASSERT_TRUE(src && dst);
  EXPECT_TRUE(src->SameFile(*dst));
  EXPECT_EQ(*sys::ReadFile(published("outputs/output.fastq")), "better reads");
  EXPECT_EQ(second->Outputs[0].SizeBytes, 12);
  EXPECT_EQ(second->Outputs[0].SHA256, *sys::FileSHA256(jobPath_ + "/output.fastq"));

  // The log drops out of the manifest; its earlier published copy stays.
  EXPECT_EQ(names(second->Outputs), (std::vector<std::string>{"output.fastq"}));
  EXPECT_EQ(*sys::ReadFile(published("outputs/fastp.log")), "log line\n");
  EXPECT_EQ(manifestText(), EncodeIndented(ToJson(*second)));
}

// A file unchanged since its digest was taken is not read again, also across
// the link a publication makes; a changed file is hashed again even when its
// size and modification time are put back.
TEST_F(PublishTest, DigestsOfUnchangedFilesAreReused) {
  const std::string input = jobPath_ + "/input.fastq";
  const std::string remembered(64, 'f');  // not the digest of the content
  RememberDigest(*StampOf(*sys::Directory::Open(jobPath_), "input.fastq"), remembered);
  auto queued = sync("queued");
  ASSERT_TRUE(queued) << queued.error().message();
  EXPECT_EQ(queued->Inputs[0].SHA256, remembered);
  auto running = sync("running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Inputs[0].SHA256, remembered);

  struct stat before{};
  ASSERT_EQ(::stat(input.c_str(), &before), 0);
  WriteFile(input, "xyz", 0640);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  auto completed = sync("completed");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->Inputs[0].SHA256, *sys::FileSHA256(input));
  EXPECT_NE(completed->Inputs[0].SHA256, remembered);
}

TEST_F(PublishTest, BadArtifactsStopPublicationAndKeepTheManifest) {
  ASSERT_TRUE(sync("running"));
  const std::string before = manifestText();
  ASSERT_TRUE(sys::MkdirAll(jobPath_ + "/subdir"));
  ASSERT_EQ(::mkfifo((jobPath_ + "/pipe").c_str(), 0640), 0);
  // A link to a file outside the job directory must not be published.
  WriteFile(tmp_.Sub("secret"), "secret", 0640);
  std::filesystem::create_symlink(tmp_.Sub("secret"), jobPath_ + "/link");
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"/jobs/output.fastq", "invalid artifact name"},
      {"../job-1/output.fastq", "invalid artifact name"},
      {"out/../output.fastq", "invalid artifact name"},
      {"out//output.fastq", "invalid artifact name"},
      {"./output.fastq", "invalid artifact name"},
      {"out/", "invalid artifact name"},
      {"", "invalid artifact name"},
      {std::string("output.fastq\0x", 14), "invalid artifact name"},
      {"subdir", "artifact subdir is not a regular file"},
      {"pipe", "artifact pipe is not a regular file"},
      {"link", "artifact link is not a regular file"},
  };
  for (const auto& c : cases) {
    auto m = sync("completed", {"input.fastq"}, {"output.fastq", c.name});
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
    EXPECT_EQ(manifestText(), before) << c.name;
  }
  EXPECT_FALSE(sys::Exists(published("outputs/link")));
  EXPECT_FALSE(sys::Exists(published("outputs/subdir")));
}

// Links planted anywhere in the workspace tree, or in place of the job's
// own directory, are never written or read through: publication fails
// naming the link and nothing appears where it points.
TEST_F(PublishTest, PlantedLinksAreNeverWrittenThrough) {
  const std::string outside = tmp_.Sub("outside");
  auto plant = [&](const std::string& link) {
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(sys::MkdirAll(outside));
    ASSERT_TRUE(sys::MkdirAll(sys::Dir(link)));
    std::filesystem::remove_all(link);
    std::filesystem::create_directory_symlink(outside, link);
  };
  const std::string ws = root_ + "/workspaces/lab";
  for (const std::string& link :
       {published("outputs"), published("inputs"), jobDir(), ws + "/projects/rna/jobs",
        ws + "/projects/rna", ws + "/projects", ws}) {
    SCOPED_TRACE(link);
    plant(link);
    auto m = sync();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "open " + link + ": is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove(link);
  }
  ASSERT_TRUE(sync());

  // The job's own directory replaced by a link: nothing is published from
  // where it points.
  const std::string moved = fs_->MountPoint() + "/jobs/moved";
  std::filesystem::rename(jobPath_, moved);
  std::filesystem::create_directory_symlink(moved, jobPath_);
  auto m = sync();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "open " + jobPath_ + ": is a symbolic link");
}

// Outputs a tool writes into directories of its own are published under
// the same path; a name whose directory does not exist is left out.
TEST_F(PublishTest, NestedOutputsArePublishedUnderTheirPath) {
  WriteFile(jobPath_ + "/out/sample/sample.bam", "bam bytes", 0640);
  auto m = sync("completed", {"input.fastq"},
                {"out/sample/sample.bam", "output.fastq", "out/missing.bam", "none/x.bam"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(names(m->Outputs), (std::vector<std::string>{"out/sample/sample.bam", "output.fastq"}));
  const Artifact& bam = m->Outputs[0];
  EXPECT_EQ(bam.RelativePath, "outputs/out/sample/sample.bam");
  EXPECT_EQ(bam.SizeBytes, 9);
  EXPECT_EQ(bam.SHA256, sys::SHA256Hex("bam bytes"));
  auto src = sys::Stat(jobPath_ + "/out/sample/sample.bam");
  auto dst = sys::Stat(published("outputs/out/sample/sample.bam"));
  ASSERT_TRUE(src && dst);
  EXPECT_TRUE(src->SameFile(*dst));
  EXPECT_EQ(FileMode(published("outputs/out/sample")), 0750u);
  EXPECT_FALSE(sys::Exists(published("outputs/none")));
  EXPECT_EQ(manifestText(), EncodeIndented(ToJson(*m)));

  // Published again after the tool rewrote it, the file is replaced.
  WriteFile(jobPath_ + "/out/sample/sample.new", "better bam", 0640);
  std::filesystem::rename(jobPath_ + "/out/sample/sample.new",
                          jobPath_ + "/out/sample/sample.bam");
  auto again = sync("completed", {}, {"out/sample/sample.bam"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Outputs[0].SHA256, sys::SHA256Hex("better bam"));
  EXPECT_EQ(*sys::ReadFile(published("outputs/out/sample/sample.bam")), "better bam");
}

// A link in place of a directory on a nested name's way, in the job
// directory or in the workspace, is neither read nor written through.
TEST_F(PublishTest, LinksOnTheWayOfANestedNameAreRefused) {
  const std::string outside = tmp_.Sub("outside");
  WriteFile(outside + "/sample.bam", "not the job's", 0640);
  WriteFile(jobPath_ + "/real/sample.bam", "the job's", 0640);
  ASSERT_TRUE(sync("running"));
  const std::string before = manifestText();
  std::filesystem::create_directory_symlink(outside, jobPath_ + "/out");
  std::filesystem::create_directory_symlink(outside, jobPath_ + "/real/deeper");
  ASSERT_TRUE(sys::MkdirAll(published("outputs")));
  std::filesystem::create_directory_symlink(outside, published("outputs/real"));
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"out/sample.bam", "open " + jobPath_ + "/out: is a symbolic link"},
      {"real/deeper/sample.bam", "open " + jobPath_ + "/real/deeper: is a symbolic link"},
      {"real/sample.bam", "open " + published("outputs/real") + ": is a symbolic link"},
  };
  for (const auto& c : cases) {
    auto m = sync("completed", {}, {c.name});
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_EQ(manifestText(), before) << c.name;
  }
  EXPECT_EQ(zavik::testing::ListDir(outside), (std::vector<std::string>{"sample.bam"}));
  EXPECT_FALSE(sys::Exists(published("outputs/out")));
}

TEST_F(PublishTest, InvalidJobIDTouchesNothing) {
  for (const char* id : {"a/b", "..", "", "x/../../y"}) {
    auto m = SyncJob(dataDir(), "lab", "rna", id, "fastp", "queued", jobPath_, {"input.fastq"}, {},
                     env());
    ASSERT_FALSE(m) << id;
    EXPECT_EQ(m.error().message(), "invalid job id") << id;
  }
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(PublishTest, PublicationsOfOneJobRunOneAfterAnother) {
  // A publishes a large (sparse) input and is still hashing it when B, a
  // quick publication of the same job, starts. B must wait for A, so the
  // manifest left on disk is B's, the newer one, and not A's written late.
  std::filesystem::resize_file(jobPath_ + "/input.fastq", 256ull << 20);
  std::optional<Result<Manifest>> a, b;
  {
    std::jthread slow([&] { a = sync("running"); });
    // A creates the job's directories once it holds the job.
    for (int i = 0; i < 30000 && !sys::Exists(published("outputs")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(sys::Exists(published("outputs")));
    b = sync("completed", {}, {"output.fastq"});
  }
  ASSERT_TRUE(*a) << (*a).error().message();
  ASSERT_TRUE(*b) << (*b).error().message();
  EXPECT_GT((*b)->UpdatedAt, (*a)->UpdatedAt);
  EXPECT_EQ(manifestText(), EncodeIndented(ToJson(**b)));
}

TEST_F(PublishTest, ConcurrentSyncsOfOneJobAllSucceed) {
  constexpr int kThreads = 4, kRounds = 3;
  std::vector<std::vector<Result<Manifest>>> results(kThreads);
  {
    // The job keeps replacing its output, so publications keep finding a
    // stale file to swap.
    std::jthread writer([&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        WriteFile(jobPath_ + "/output.new", fmt::format("version {}", i), 0640);
        std::filesystem::rename(jobPath_ + "/output.new", jobPath_ + "/output.fastq");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) results[t].push_back(sync(fmt::format("s{}-{}", t, i)));
      });
    }
  }
  const Manifest* last = nullptr;
  for (const auto& rs : results) {
    for (const auto& r : rs) {
      ASSERT_TRUE(r) << r.error().message();
      if (last == nullptr || r->UpdatedAt > last->UpdatedAt) last = &*r;
    }
  }
  EXPECT_EQ(manifestText(), EncodeIndented(ToJson(*last)));
  EXPECT_FALSE(sys::Exists(published("manifest.json.tmp")));
}

// The workspace root on a filesystem of its own: files are copied. Both
// filesystems are real, so that the link fails as it would on a node.
class CrossDevicePublishTest : public PublishTest {
 protected:
  CrossDevicePublishTest() { loopMount_ = true; }
  void SetUp() override {
    PublishTest::SetUp();
    if (HasFatalFailure()) return;
    auto other = LoopMount::Create();
    ASSERT_TRUE(other) << other.error().message();
    other_ = std::move(*other);
    root_ = other_->MountPoint();
    auto saved = storage::SaveRole(dataDir(), "workspace", root_, env());
    ASSERT_TRUE(saved) << saved.error().message();
  }
  std::unique_ptr<LoopMount> other_;
};

TEST_F(CrossDevicePublishTest, CopiesWithModeAtMost0640) {
  WriteFile(jobPath_ + "/output.fastq", "executable?", 0755);
  WriteFile(jobPath_ + "/fastp.log", "private", 0600);
  WriteFile(jobPath_ + "/fastp.json", "{}", 0664);
  auto m = sync();
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Outputs.size(), 3u);
  struct Want {
    std::string rel;
    mode_t mode;
  } wants[] = {{"inputs/input.fastq", 0640},
               {"outputs/output.fastq", 0640},
               {"outputs/fastp.json", 0640},
               {"outputs/fastp.log", 0600}};
  for (const auto& w : wants) {
    auto dst = sys::Stat(published(w.rel));
    ASSERT_TRUE(dst) << w.rel;
    EXPECT_EQ(dst->Permissions(), w.mode) << w.rel;
    EXPECT_EQ(dst->Links, 1u) << w.rel;
    EXPECT_EQ(*sys::FileSHA256(published(w.rel)),
              *sys::FileSHA256(jobPath_ + "/" + w.rel.substr(w.rel.find('/') + 1)))
        << w.rel;
  }
  EXPECT_EQ(m->Inputs[0].SHA256, kABC);

  // A second publication copies changed content over the earlier copy.
  WriteFile(jobPath_ + "/output.fastq", "changed", 0755);
  auto again = sync();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*sys::ReadFile(published("outputs/output.fastq")), "changed");
  EXPECT_EQ(FileMode(published("outputs/output.fastq")), 0640u);
}

TEST_F(CrossDevicePublishTest, CopiesNestedOutputsUnderTheirPath) {
  WriteFile(jobPath_ + "/out/sample.bam", "bam bytes", 0640);
  auto m = sync("completed", {}, {"out/sample.bam"});
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Outputs.size(), 1u);
  EXPECT_EQ(m->Outputs[0].SHA256, sys::SHA256Hex("bam bytes"));
  EXPECT_EQ(*sys::ReadFile(published("outputs/out/sample.bam")), "bam bytes");
  EXPECT_EQ(sys::Stat(published("outputs/out/sample.bam"))->Links, 1u);
}

// A small workspace filesystem filled up while a large output is copied in:
// no part of it appears under its name, the earlier copy and the manifest
// stay, and the error says which file and why. Before copies were made
// under a temporary name, a truncated output was left in place.
class FullWorkspacePublishTest : public PublishTest {
 protected:
  FullWorkspacePublishTest() { loopMount_ = true; }
  void SetUp() override {
    PublishTest::SetUp();
    if (HasFatalFailure()) return;
    auto small = LoopMount::Create({.size_bytes = 16ull << 20, .mount_point = ""});
    ASSERT_TRUE(small) << small.error().message();
    small_ = std::move(*small);
    root_ = small_->MountPoint();
    auto saved = storage::SaveRole(dataDir(), "workspace", root_, env());
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Takes all but keepBytes of the free space of the workspace filesystem.
  void fill(uint64_t keepBytes) {
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(root_.c_str(), &vfs), 0);
    const uint64_t free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;  // root's share too
    ASSERT_GT(free, keepBytes);
    sys::Fd fd(::open((root_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::posix_fallocate(fd.get(), 0, static_cast<off_t>(free - keepBytes)), 0);
  }
  std::unique_ptr<LoopMount> small_;
};

TEST_F(FullWorkspacePublishTest, NoPartialFileUnderTheFinalName) {
  ASSERT_TRUE(sync("running"));
  const std::string before = manifestText();
  fill(1 << 20);
  WriteFile(jobPath_ + "/output.fastq", std::string(4 << 20, 'r'), 0640);

  auto m = sync("completed");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(std::errc::no_space_on_device)) << m.error().message();
  EXPECT_NE(m.error().message().find(published("outputs/output.fastq") + ": no space left on device"),
            std::string::npos)
      << m.error().message();

  EXPECT_EQ(*sys::ReadFile(published("outputs/output.fastq")), "processed reads");
  EXPECT_EQ(*sys::ReadFile(published("inputs/input.fastq")), "abc");
  EXPECT_EQ(zavik::testing::ListDir(published("outputs")),
            (std::vector<std::string>{"fastp.log", "output.fastq"}));
  EXPECT_EQ(zavik::testing::ListDir(published("inputs")), (std::vector<std::string>{"input.fastq"}));
  EXPECT_EQ(manifestText(), before);

  // With room again, the same publication goes through.
  ASSERT_EQ(::unlink((root_ + "/filler").c_str()), 0);
  auto again = sync("completed");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Outputs[0].SizeBytes, 4 << 20);
  EXPECT_EQ(*sys::FileSHA256(published("outputs/output.fastq")),
            *sys::FileSHA256(jobPath_ + "/output.fastq"));
}

}  // namespace
}  // namespace zavik::workspace
