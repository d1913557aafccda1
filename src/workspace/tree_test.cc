/*
 * Checks the identifier rule and the operations on the workspace tree, from the order of their
 * errors to the directories they leave on disk. The first group runs without usable storage:
 * errorOf reduces each result to its error, so operations with different return types fit one
 * table and can be held to the same expectation. The second group uses a fixture with working
 * storage and compares results with the real directories below root_. Several tests also look at
 * the disk after a refusal, since a failed call must not leave directories behind.
 */
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "testing/files.h"
#include "workspace/testing/storage_fixture.h"
#include "workspace/workspace.h"

namespace zavik::workspace {
namespace {

using zavik::testing::FileMode;
using zavik::testing::FakeVolume;
using zavik::testing::TempDir;
using testing::WorkspaceStorageTest;
using zavik::testing::WriteFile;

// The error of a failed operation, or nullopt on success.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  // Drops the value and keeps only the error, which gives results of different types the one
  // signature that Op needs.
  if (r) return std::nullopt;
  return r.error();
}

using Op = std::function<std::optional<Error>(const std::string& dataDir)>;

// The table sits on both sides of each limit, such as 64 against 65 characters. The last entry
// passes its length explicitly: built from the literal alone, the string would end at the NUL and
// become "a", which is valid.
TEST(ValidIDTest, IdentifierRule) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"_tmp", true},
      {"Lab-1.v2_x", true},
      {"job-fastp-20261214T054555.123456789Z", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"-x", false},
      {".hidden", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {" a", false},
      {"a ", false},
      {"a\n", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << Quote(c.id);
}

// Each case has at least one bad identifier and expects its exact message. A storage error in its
// place would mean that the root was looked up before the identifiers were checked.
TEST(TreeTest, IdentifierErrorsComeFirstAndTouchNothing) {
  TempDir tmp("workspace");
  // No storage is configured here at all: identifier errors must not depend
  // on it.
  const std::string dataDir = tmp.Sub("data");
  // Written out instead of shared with the implementation, so a change of wording shows up as a
  // failure here.
  const std::string longWs = "invalid workspace id: use 1-64 letters, numbers, '.', '_' or '-'";
  const std::string longProject = "invalid project id: use 1-64 letters, numbers, '.', '_' or '-'";
  // The case with both identifiers bad expects the project message, which fixes the order of the
  // checks in CheckProjectIDs.
  struct Case {
    std::string name;
    Op op;
    std::string message;
  } cases[] = {
      {"EnsureWorkspace", [](auto d) { return errorOf(EnsureWorkspace(d, "-x", sys::Env{})); },
       longWs},
      {"EnsureProject bad project",
       [](auto d) { return errorOf(EnsureProject(d, "ok", "..", sys::Env{})); }, longProject},
      {"EnsureProject both bad",
       [](auto d) { return errorOf(EnsureProject(d, "-x", "a b", sys::Env{})); }, longProject},
      {"EnsureProject bad workspace",
       [](auto d) { return errorOf(EnsureProject(d, " ok", "p", sys::Env{})); }, longWs},
      {"Get", [](auto d) { return errorOf(Get(d, "a/b", sys::Env{})); }, "invalid workspace id"},
      {"ListProjects", [](auto d) { return errorOf(ListProjects(d, "..", sys::Env{})); },
       "invalid workspace id"},
      {"ListJobs", [](auto d) { return errorOf(ListJobs(d, "ok", "a..b", sys::Env{})); },
       "invalid workspace/project id"},
      {"GetJob", [](auto d) { return errorOf(GetJob(d, "ok", "p", "../x", sys::Env{})); },
       "invalid workspace/project/job id"},
      {"SyncJob bad job",
       [](auto d) {
         // The source path does not exist either, so getting the identifier message shows that the
         // job ID is judged before that path can cause an error.
         return errorOf(
             SyncJob(d, "ok", "p", "a/b", "fastp", "queued", "/nonexistent", {}, {}, sys::Env{}));
       },
       "invalid job id"},
      {"SyncJob bad workspace",
       [](auto d) {
         return errorOf(
             SyncJob(d, "ok\n", "p", "j", "fastp", "queued", "/nonexistent", {}, {}, sys::Env{}));
       },
       longWs},
  };
  for (const auto& c : cases) {
    auto err = c.op(dataDir);
    // ASSERT stops the test here, because the next line dereferences the error.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.message) << c.name;
  }
  // The test itself never creates this directory, so its existence would mean that one of the
  // refused calls had written something.
  EXPECT_FALSE(sys::Exists(dataDir));
}

// The operations that touch the tree, with valid identifiers, in env.
std::vector<std::pair<std::string, Op>> treeOperations(const sys::Env& env) {
  // The identifiers are valid so that the state of the storage is what makes the calls fail. Each
  // lambda captures env by value, because the functions are called after this one has returned and
  // must not depend on its reference parameter.
  return {
      {"List", [env](auto d) { return errorOf(List(d, env)); }},
      {"EnsureWorkspace", [env](auto d) { return errorOf(EnsureWorkspace(d, "lab", env)); }},
      {"EnsureProject", [env](auto d) { return errorOf(EnsureProject(d, "lab", "p", env)); }},
      {"Get", [env](auto d) { return errorOf(Get(d, "lab", env)); }},
      {"ListProjects", [env](auto d) { return errorOf(ListProjects(d, "lab", env)); }},
      {"ListJobs", [env](auto d) { return errorOf(ListJobs(d, "lab", "p", env)); }},
      {"GetJob", [env](auto d) { return errorOf(GetJob(d, "lab", "p", "j", env)); }},
      {"SyncJob",
       [env](auto d) {
         return errorOf(
             SyncJob(d, "lab", "p", "j", "fastp", "queued", "/nonexistent", {}, {}, env));
       }},
  };
}

TEST(TreeTest, UnmountedWorkspaceDiskRefusesEveryOperation) {
  TempDir tmp("workspace");
  const std::string dataDir = tmp.Sub("data");
  FakeVolume fs;
  // The role is saved while the volume is still mounted and the volume is removed afterwards, so
  // the stored selection is a proper one whose disk has gone away.
  ASSERT_TRUE(storage::SaveRole(dataDir, "workspace", fs.MountPoint(), fs.Env()));
  ASSERT_TRUE(fs.Unmount());

  auto statuses = storage::RoleStatuses(dataDir, fs.Env());
  ASSERT_TRUE(statuses);
  // Taken from the storage layer at run time, which keeps its wording out of this test. The check
  // below that it is not empty matters: with an empty reason the comparison would show only the
  // fixed prefix.
  const std::string reason = statuses->at("workspace").Reason;
  ASSERT_FALSE(reason.empty());
  for (const auto& [name, op] : treeOperations(fs.Env())) {
    auto err = op(dataDir);
    ASSERT_TRUE(err) << name;
    // Readers and creators must give the same answer, so a reader may not report a missing
    // directory when the real cause is the absent disk.
    EXPECT_EQ(err->message(), "workspace storage is not ready/verified: " + reason) << name;
  }
  // The bare mount point on the system disk stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(fs.MountPoint()));
}

TEST(TreeTest, SelectionWithoutFilesystemIdentityIsRefused) {
  TempDir tmp("workspace");
  const std::string dataDir = tmp.Sub("data");
  ASSERT_TRUE(sys::MkdirAll(dataDir));
  // The selected directory exists and is empty, so the refusal cannot be explained by a missing
  // path, and the check at the end can detect anything created in it.
  ASSERT_TRUE(sys::MkdirAll(tmp.Sub("ws")));
  // A selection stored before filesystem identities were recorded.
  ASSERT_TRUE(sys::WriteFileAtomic(sys::JoinPath(dataDir, storage::kRolesFile),
                                   "{\"workspace\": {\"path\": \"" + tmp.Sub("ws") + "\"}}\n"));
  auto statuses = storage::RoleStatuses(dataDir, sys::Env{});
  ASSERT_TRUE(statuses);
  const auto& st = statuses->at("workspace");
  // Makes sure that the hand-written selection really gives an unverified role before the
  // operations are judged by it.
  ASSERT_FALSE(st.Verified);
  for (const auto& [name, op] : treeOperations(sys::Env{})) {
    auto err = op(dataDir);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->message(), "workspace storage is not ready/verified: " + st.Reason) << name;
  }
  // EnsureWorkspace and EnsureProject are among the operations just run; a workspaces directory
  // here would mean that they wrote before checking the role.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Sub("ws")));
}

// Adds nothing to the fixture; GoogleTest names the suite after the class, so these tests get a
// suite name of their own.
class TreeStorageTest : public WorkspaceStorageTest {};

TEST_F(TreeStorageTest, FreshNodeListsNothingAndCreatesWorkspacesDir) {
  auto list = List(dataDir(), env());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  // List is a read that creates this one directory; the lines below fix its mode and the encoding
  // of an empty list as [] and not null.
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/workspaces"));
  EXPECT_EQ(FileMode(root_ + "/workspaces"), 0750u);
  EXPECT_EQ(EncodeCompact(EncodeValue(*list)), "[]\n");
}

TEST_F(TreeStorageTest, EnsureCreatesTreeAndIsIdempotent) {
  // The second round meets the directories made by the first and must return the same IDs and
  // paths without an error.
  for (int i = 0; i < 2; ++i) {
    auto ws = EnsureWorkspace(dataDir(), "lab", env());
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(ws->ID, "lab");
    EXPECT_EQ(ws->Path, root_ + "/workspaces/lab");
    // The time comes from the filesystem and cannot be predicted, so only its presence is checked.
    EXPECT_FALSE(IsZero(ws->ModifiedAt));
    auto p = EnsureProject(dataDir(), "lab", "rna", env());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->ID, "rna");
    EXPECT_EQ(p->WorkspaceID, "lab");
    EXPECT_EQ(p->Path, root_ + "/workspaces/lab/projects/rna");
  }
  // Includes projects and jobs, which no returned path mentions: they are side effects that later
  // listings rely on.
  for (const char* dir : {"/workspaces/lab", "/workspaces/lab/projects",
                          "/workspaces/lab/projects/rna", "/workspaces/lab/projects/rna/jobs"}) {
    EXPECT_EQ(FileMode(root_ + dir), 0750u) << dir;
  }
  // A project in a workspace not made before creates the workspace too.
  auto p = EnsureProject(dataDir(), "other", "p", env());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/workspaces/other/projects/p/jobs"));

  auto got = Get(dataDir(), "lab", env());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Path, root_ + "/workspaces/lab");
  const std::string json = EncodeCompact(ToJson(*got));
  // Only the prefix is compared because the value of modified_at differs from run to run. It still
  // fixes the key names and their order.
  EXPECT_TRUE(HasPrefix(json, "{\"id\":\"lab\",\"path\":\"" + root_ + "/workspaces/lab\",\"modified_at\":\""))
      << json;
}

TEST_F(TreeStorageTest, ListingsKeepOnlyValidDirectories) {
  // Created out of order, and with names whose first characters fall in different ASCII ranges, to
  // make the sorting visible.
  for (const char* id : {"zeta", "Alpha", "_tmp", "beta"})
    ASSERT_TRUE(EnsureWorkspace(dataDir(), id, env()));
  const std::string wsDir = root_ + "/workspaces";
  // Each stray entry fails for one reason: plainfile and linked have valid names but are not
  // directories themselves, while .hidden and the name with a space are directories with invalid
  // names.
  WriteFile(wsDir + "/plainfile", "x", 0640);
  ASSERT_TRUE(sys::MkdirAll(wsDir + "/.hidden"));
  ASSERT_TRUE(sys::MkdirAll(wsDir + "/bad name"));
  std::filesystem::create_directory_symlink(wsDir + "/beta", wsDir + "/linked");

  auto list = List(dataDir(), env());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& w : *list) ids.push_back(w.ID);
  // The order is by byte value, not alphabetical: A is 65, the underscore 95, b 98 and z 122.
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "_tmp", "beta", "zeta"}));

  // The name passes ValidID and the entry exists, so this reaches the directory check in Get.
  auto notDir = Get(dataDir(), "plainfile", env());
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "workspace is not a directory");

  for (const char* id : {"p2", "p10", "p1"}) ASSERT_TRUE(EnsureProject(dataDir(), "beta", id, env()));
  WriteFile(wsDir + "/beta/projects/notes.txt", "x", 0640);
  ASSERT_TRUE(sys::MkdirAll(wsDir + "/beta/projects/-dash"));
  auto projects = ListProjects(dataDir(), "beta", env());
  ASSERT_TRUE(projects) << projects.error().message();
  ids.clear();
  for (const auto& p : *projects) {
    ids.push_back(p.ID);
    EXPECT_EQ(p.WorkspaceID, "beta");
    EXPECT_EQ(p.Path, wsDir + "/beta/projects/" + p.ID);
  }
  // IDs compare as text, not as numbers: p1 is a prefix of p10 and comes first, and p10 precedes
  // p2 because 1 sorts before 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p10", "p2"}));
}

TEST_F(TreeStorageTest, MissingObjectsAnswerNotFoundAndCreateNothing) {
  // One real project exists, so a case can lack just the job, just the project, or the whole
  // workspace.
  ASSERT_TRUE(EnsureProject(dataDir(), "lab", "rna", env()));
  struct Case {
    std::string name;
    Op op;
  } cases[] = {
      {"Get", [this](auto d) { return errorOf(Get(d, "nolab", env())); }},
      {"ListProjects", [this](auto d) { return errorOf(ListProjects(d, "nolab", env())); }},
      {"ListJobs missing workspace",
       [this](auto d) { return errorOf(ListJobs(d, "nolab", "rna", env())); }},
      {"ListJobs missing project",
       [this](auto d) { return errorOf(ListJobs(d, "lab", "dna", env())); }},
      {"GetJob missing job",
       [this](auto d) { return errorOf(GetJob(d, "lab", "rna", "j1", env())); }},
      {"GetJob missing project",
       [this](auto d) { return errorOf(GetJob(d, "lab", "dna", "j1", env())); }},
      {"GetJob missing workspace",
       [this](auto d) { return errorOf(GetJob(d, "nolab", "rna", "j1", env())); }},
  };
  for (const auto& c : cases) {
    auto err = c.op(dataDir());
    ASSERT_TRUE(err) << c.name;
    // Tests the kind of error and not its text, so callers can tell an absent object from a
    // failing one whichever level is missing.
    EXPECT_TRUE(err->IsNotFound()) << c.name << ": " << err->message();
  }
  auto err = ListProjects(dataDir(), "nolab", env());
  EXPECT_EQ(err.error().message(),
            "open " + root_ + "/workspaces/nolab/projects: no such file or directory");
  // The failed reads asked for these paths; finding them now would mean that a lookup had opened
  // its directory with create.
  EXPECT_FALSE(sys::Exists(root_ + "/workspaces/nolab"));
  EXPECT_FALSE(sys::Exists(root_ + "/workspaces/lab/projects/dna"));
}

TEST_F(TreeStorageTest, ListJobsReadsManifestsNewestFirst) {
  ASSERT_TRUE(EnsureProject(dataDir(), "lab", "rna", env()));
  const std::string jobs = root_ + "/workspaces/lab/projects/rna/jobs";
  // Writes the manifest directly instead of going through SyncJob, so that the test chooses
  // UpdatedAt itself. An ASSERT inside the lambda leaves only the lambda, not the test.
  auto publish = [&](const std::string& id, const std::string& status, const std::string& time) {
    Manifest m;
    m.JobID = id;
    m.Tool = "fastp";
    m.Status = status;
    m.UpdatedAt = *ParseRFC3339(time);
    ASSERT_TRUE(sys::MkdirAll(jobs + "/" + id));
    WriteFile(jobs + "/" + id + "/manifest.json", EncodeIndented(ToJson(m)), 0640);
  };
  // The older job is written first, so the expected order cannot simply be the order of creation.
  publish("older", "completed", "2026-01-01T10:00:00Z");
  publish("newer", "running", "2026-01-02T10:00:00.5Z");
  ASSERT_TRUE(sys::MkdirAll(jobs + "/no-manifest"));
  ASSERT_TRUE(sys::MkdirAll(jobs + "/corrupt"));
  // The text breaks off after a complete tool entry. The listing must still show no tool for this
  // job, which checks that values from a failed decode are not used.
  WriteFile(jobs + "/corrupt/manifest.json", "{\"tool\": \"fastp\", \"status\": ", 0640);
  // Job directory names are listed whatever they look like.
  ASSERT_TRUE(sys::MkdirAll(jobs + "/.odd"));
  WriteFile(jobs + "/stray-file", "x", 0640);

  auto refs = ListJobs(dataDir(), "lab", "rna", env());
  ASSERT_TRUE(refs) << refs.error().message();
  // Five entries: newer, older, no-manifest, corrupt and .odd. stray-file is not a directory and
  // does not count.
  ASSERT_EQ(refs->size(), 5u);
  EXPECT_EQ((*refs)[0].ID, "newer");
  EXPECT_EQ((*refs)[0].Status, "running");
  EXPECT_EQ((*refs)[1].ID, "older");
  EXPECT_EQ((*refs)[1].Tool, "fastp");
  EXPECT_EQ(EncodeCompact(ToJson((*refs)[0])),
            "{\"id\":\"newer\",\"tool\":\"fastp\",\"status\":\"running\",\"updated_at\":"
            "\"2026-01-02T10:00:00.5Z\",\"manifest\":\"" + jobs + "/newer/manifest.json\"}\n");
  // The rest have no usable manifest: zero time, in ID order.
  std::vector<std::string> rest;
  // Starts after the two jobs with manifests. The expected text has no tool or status key, yet
  // still names a manifest path, even where no such file exists.
  for (size_t i = 2; i < refs->size(); ++i) {
    rest.push_back((*refs)[i].ID);
    EXPECT_EQ(EncodeCompact(ToJson((*refs)[i])),
              "{\"id\":\"" + (*refs)[i].ID + "\",\"updated_at\":\"0001-01-01T00:00:00Z\","
              "\"manifest\":\"" + jobs + "/" + (*refs)[i].ID + "/manifest.json\"}\n");
  }
  // With equal zero times the ID decides, and the dot sorts before the letters.
  EXPECT_EQ(rest, (std::vector<std::string>{".odd", "corrupt", "no-manifest"}));

  auto corrupt = GetJob(dataDir(), "lab", "rna", "corrupt", env());
  ASSERT_FALSE(corrupt);
  // The file is there but damaged, and that must stay distinguishable from a job that does not
  // exist.
  EXPECT_FALSE(corrupt.error().IsNotFound());
}

}  // namespace
}  // namespace zavik::workspace
