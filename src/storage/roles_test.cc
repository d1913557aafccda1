/*
 * Exercises the roles against real loop-mounted filesystems where identity matters, and against
 * plain directories with a fake environment where only the file handling does. Most tests share
 * one pattern: prepare a data directory, change it through SaveRole, ClearRole or a hand-written
 * file, then compare the statuses or the exact bytes on disk. Comparing bytes pins down the stored
 * format as well as the behaviour. The mount objects unmount with their scope, so their order and
 * lifetime matter in the tests that use them.
 */
#include "storage/roles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "sys/file.h"
#include "storage/testing/storage_fixture.h"

namespace zavik::storage {
namespace {

using namespace testing;  // the names the storage tests share

// The map iterates in ascending key order, so the result can be compared directly with
// kSortedRoles.
std::vector<std::string> keys(const RoleStatusMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Alphabetical, unlike kRoles, which starts with "containers". A role added to kRoles has to be
// added here at its sorted place.
const std::vector<std::string> kSortedRoles = {"cache",     "containers", "databases",
                                               "jobs",      "models",     "workspace"};

// "Jobs" differs from a valid name only in case, and the newline in "scratch\n" has to appear
// escaped in the message. The data directory does not exist beforehand, so its absence at the end
// shows that neither call got as far as creating it.
TEST(RolesTest, UnknownRoleIsRefusedBeforeAnythingIsTouched) {
  TempDir tmp("roles");
  const std::string dataDir = tmp.Sub("state");
  auto saved = SaveRole(dataDir, "Jobs", tmp.path(), sys::Env{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "unknown storage role \"Jobs\"; valid roles: containers, cache, databases, jobs, "
            "workspace, models");
  auto cleared = ClearRole(dataDir, "scratch\n");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "unknown storage role \"scratch\\n\"");
  EXPECT_FALSE(sys::Exists(dataDir));
}

// Puts each role's fallback directory into a different state: present, missing, covered by another
// disk, or a plain file. All are verified because the main selection has a UUID, but only those
// present on the right filesystem are ready.
TEST(RolesTest, FallbackToMainSelectionWithIdentity) {
  TempDir tmp("roles");
  auto mainFs = LoopMount::Create();
  ASSERT_TRUE(mainFs) << mainFs.error().message();
  const std::string mp = (*mainFs)->MountPoint();
  const std::string dev = (*mainFs)->Device();
  const std::string uuid = (*mainFs)->UUID();
  // These are made on the main filesystem before the second one is mounted, since the workspace
  // directory has to exist to serve as a mount point.
  for (const char* dir : {"jobs", "containers", "workspace"}) std::filesystem::create_directory(mp + "/" + dir);
  WriteFile(mp + "/models", "not a directory");
  ASSERT_TRUE(Save(tmp.path(), at(mp), sys::Env{}));
  // Another disk mounted on the workspace directory.
  auto other = LoopMount::Create({.mount_point = mp + "/workspace"});
  // Declared after mainFs, so it is destroyed first; a filesystem mounted inside another has to go
  // before the outer one.
  ASSERT_TRUE(other) << other.error().message();

  auto statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(keys(*statuses), kSortedRoles);

  struct Want {
    std::string role;
    bool ready, verified;
    std::string reason;
    std::string device, uuid;
    // Whether sizes are expected. The workspace is measured even though its filesystem is the
    // wrong one, while a missing directory or a plain file has no sizes.
    bool measured;
  };
  const Want wants[] = {
      {"jobs", true, true, "", dev, uuid, true},
      {"containers", true, true, "", dev, uuid, true},
      {"cache", false, true, "role directory does not exist", dev, uuid, false},
      {"databases", false, true, "role directory does not exist", dev, uuid, false},
      {"workspace", false, true,
       "filesystem mismatch: expected UUID " + uuid + " on " + mp + "/workspace, found UUID " +
           (*other)->UUID() + " on " + (*other)->Device(),
       dev, uuid, true},
      {"models", false, true, "storage path " + Quote(mp + "/models") + " is not a directory", dev,
       uuid, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.role);
    const Status& st = statuses->at(w.role);
    EXPECT_EQ(st.Path, mp + "/" + w.role);
    EXPECT_EQ(st.Ready, w.ready);
    EXPECT_EQ(st.Verified, w.verified);
    EXPECT_EQ(st.Reason, w.reason);
    // Device and UUID stay those that were expected, even for the workspace, where another disk
    // was found. What was found appears only in the reason.
    EXPECT_EQ(st.Device, w.device);
    EXPECT_EQ(st.FSUUID, w.uuid);
    EXPECT_EQ(st.FSType, "ext4");
    EXPECT_EQ(st.TotalBytes > 0, w.measured);
  }
}

TEST(RolesTest, FallbackToLegacyMainSelectionIsNeverVerified) {
  TempDir tmp("roles");
  const std::string main = tmp.Sub("main");
  std::filesystem::create_directories(main + "/jobs");
  // Written by hand with a path and nothing else, because Save would also record the identity that
  // this test needs to be absent.
  WriteFile(tmp.Sub(kSelectionFile), "{\"path\": \"" + main + "\"}");

  auto statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses) << statuses.error().message();
  const Status& jobs = statuses->at("jobs");
  EXPECT_EQ(jobs.Path, main + "/jobs");
  // Ready and verified are independent: the directory can be used, but with no UUID there is
  // nothing to compare it with. A consumer must therefore check both.
  EXPECT_TRUE(jobs.Ready);
  EXPECT_FALSE(jobs.Verified);
  EXPECT_EQ(jobs.Reason, "legacy selection has no filesystem identity; run 'zavikctl storage set " +
                             main + "/jobs' once to refresh it");
  const Status& cache = statuses->at("cache");
  EXPECT_EQ(cache.Path, main + "/cache");
  EXPECT_FALSE(cache.Ready);
  EXPECT_FALSE(cache.Verified);
  EXPECT_EQ(cache.Reason, "role directory does not exist");
}

// With neither file present the roles resolve to directories such as /jobs on the machine itself.
// Whether one exists there is not under the test's control, so readiness is checked only for those
// that do not.
TEST(RolesTest, NoFilesFallsBackBelowRoot) {
  TempDir tmp("roles");
  auto statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses) << statuses.error().message();
  EXPECT_EQ(keys(*statuses), kSortedRoles);
  for (const auto& [role, st] : *statuses) {
    SCOPED_TRACE(role);
    EXPECT_EQ(st.Path, "/" + role);
    EXPECT_FALSE(st.Verified);
    if (!sys::Exists("/" + role)) {
      EXPECT_FALSE(st.Ready);
      EXPECT_EQ(st.Reason, "role directory does not exist");
    }
  }
}

// A role on a second disk: reported from its own selection, stored in the
// roles file, caught when that disk is replaced, and back on the main
// selection once cleared.
TEST(RolesTest, RoleOnSecondFilesystem) {
  TempDir tmp("roles");
  auto mainFs = LoopMount::Create();
  ASSERT_TRUE(mainFs) << mainFs.error().message();
  auto jobsFs = LoopMount::Create();
  ASSERT_TRUE(jobsFs) << jobsFs.error().message();
  const std::string mp = (*mainFs)->MountPoint();
  // Every role gets a directory on the main filesystem, jobs included. It is not used while jobs
  // has its own selection, but the fallback after ClearRole at the end needs it.
  for (auto role : kRoles) std::filesystem::create_directory(mp + "/" + std::string(role));
  ASSERT_TRUE(Save(tmp.path(), at(mp), sys::Env{}));

  const std::string jobsDir = (*jobsFs)->MountPoint();
  // The trailing "/." must not be stored; the path that comes back and the one in the file are the
  // resolved mount point.
  auto stored = SaveRole(tmp.path(), "jobs", jobsDir + "/.", sys::Env{});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Path, jobsDir);
  EXPECT_EQ(stored->Device, (*jobsFs)->Device());
  EXPECT_EQ(stored->FSUUID, (*jobsFs)->UUID());
  EXPECT_EQ(stored->FSType, "ext4");
  // Fixes the file's exact form: two-space indent, member order and the final newline.
  EXPECT_EQ(ReadFileOrError(tmp.Sub(kRolesFile)),
            "{\n  \"jobs\": {\n    \"path\": \"" + jobsDir + "\",\n    \"device\": \"" +
                (*jobsFs)->Device() + "\",\n    \"fs_uuid\": \"" + (*jobsFs)->UUID() +
                "\",\n    \"fs_type\": \"ext4\"\n  }\n}\n");

  auto statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses) << statuses.error().message();
  // Only jobs follows the second disk. The other roles keep the main UUID, so one role's entry
  // does not affect its neighbours.
  for (const auto& [role, st] : *statuses) {
    SCOPED_TRACE(role);
    EXPECT_TRUE(st.Ready) << st.Reason;
    EXPECT_TRUE(st.Verified);
    EXPECT_EQ(st.FSUUID, role == "jobs" ? (*jobsFs)->UUID() : (*mainFs)->UUID());
    EXPECT_EQ(st.Path, role == "jobs" ? jobsDir : mp + "/" + role);
  }

  // The jobs disk is gone; its empty mount point is on another filesystem.
  ASSERT_TRUE((*jobsFs)->Unmount());
  // The mount point directory still exists, so a check for existence alone would pass. The stored
  // UUID is what reveals that the disk is gone.
  statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses);
  // Refers into the map held by statuses, so it must not be used after statuses is assigned again
  // below.
  const Status& jobs = statuses->at("jobs");
  EXPECT_FALSE(jobs.Ready);
  EXPECT_TRUE(jobs.Verified);
  // Only the beginning is compared, because the UUID found is that of whatever filesystem holds
  // the empty mount point.
  EXPECT_TRUE(HasPrefix(jobs.Reason, "filesystem mismatch: expected UUID " + (*jobsFs)->UUID() +
                                         " on " + jobsDir + ", found UUID "))
      << jobs.Reason;
  EXPECT_TRUE(statuses->at("workspace").Ready);

  ASSERT_TRUE(ClearRole(tmp.path(), "jobs"));
  // Clearing the last role leaves an empty object; the file is not removed.
  EXPECT_EQ(ReadFileOrError(tmp.Sub(kRolesFile)), "{}\n");
  statuses = RoleStatuses(tmp.path(), sys::Env{});
  ASSERT_TRUE(statuses);
  EXPECT_EQ(statuses->at("jobs").Path, mp + "/jobs");
  EXPECT_TRUE(statuses->at("jobs").Ready);
  EXPECT_TRUE(statuses->at("jobs").Verified);
}

// Each path is refused for a different reason: blank after trimming, not a directory, a symbolic
// link cycle, or missing. The file is looked for after every case, so a single early write would
// be noticed.
TEST(RolesTest, SaveRoleRefusesPathsAndWritesNothing) {
  TempDir tmp("roles");
  WriteFile(tmp.Sub("file"), "x");
  // The two links point at each other, so resolving either one never reaches a real path.
  std::filesystem::create_symlink(tmp.Sub("loop-b"), tmp.Sub("loop-a"));
  std::filesystem::create_symlink(tmp.Sub("loop-a"), tmp.Sub("loop-b"));
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"   ", "storage path cannot be empty"},
      {tmp.Sub("file"), "storage path " + Quote(tmp.Sub("file")) + " is not a directory"},
      {tmp.Sub("loop-a"), "cannot resolve storage path " + Quote(tmp.Sub("loop-a")) +
                              ": realpath " + tmp.Sub("loop-a") +
                              ": too many levels of symbolic links"},
      {tmp.Sub("none"), "cannot resolve storage path " + Quote(tmp.Sub("none")) + ": realpath " +
                            tmp.Sub("none") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = SaveRole(tmp.path(), "cache", c.path, sys::Env{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(sys::Exists(tmp.Sub(kRolesFile)));
  }
}

TEST(RolesTest, RewritesKeepUnknownMembers) {
  TempDir tmp("roles");
  // No programs are registered, so findmnt is not available. The selection stored below then has a
  // path but no device, UUID or type.
  FakePrograms noFindmnt;
  const std::string dir = tmp.Sub("dir");
  std::filesystem::create_directory(dir);
  WriteFile(tmp.Sub(kRolesFile),
            R"({"zeta": {"path": "/z"}, "jobs": {"path": "/j", "fs_uuid": "u"}, "Cache": null})");

  ASSERT_TRUE(SaveRole(tmp.path(), "workspace", dir, noFindmnt.MakeEnv()));
  // Entries are decoded and encoded again, not copied as text. The null under "Cache" therefore
  // comes back as a selection with an empty path, and members with no value are omitted. Upper
  // case sorts before lower case in byte order, which puts "Cache" first.
  EXPECT_EQ(ReadFileOrError(tmp.Sub(kRolesFile)),
            "{\n  \"Cache\": {\n    \"path\": \"\"\n  },\n"
            "  \"jobs\": {\n    \"path\": \"/j\",\n    \"fs_uuid\": \"u\"\n  },\n"
            "  \"workspace\": {\n    \"path\": \"" + dir + "\"\n  },\n"
            "  \"zeta\": {\n    \"path\": \"/z\"\n  }\n}\n");

  ASSERT_TRUE(ClearRole(tmp.path(), "jobs"));
  ASSERT_TRUE(ClearRole(tmp.path(), "models"));  // never set: still fine
  auto roles = LoadRoles(tmp.path());
  ASSERT_TRUE(roles);
  std::vector<std::string> names;
  for (const auto& [k, v] : *roles) names.push_back(k);
  // "jobs" is gone and the two names that are not roles have survived three rewrites.
  EXPECT_EQ(names, (std::vector<std::string>{"Cache", "workspace", "zeta"}));

  // Only the six roles are reported; "Cache" is not "cache".
  auto statuses = RoleStatuses(tmp.path(), noFindmnt.MakeEnv());
  ASSERT_TRUE(statuses);
  EXPECT_EQ(keys(*statuses), kSortedRoles);
  // The fallback path, not the stored "Cache" entry, is reported, so names are matched with their
  // case.
  EXPECT_EQ(statuses->at("cache").Path, "/cache");
  EXPECT_EQ(statuses->at("workspace").Path, dir);
}

// Both forms mean that nothing is stored, and neither may be treated as a corrupt file.
TEST(RolesTest, MissingOrNullFileIsEmpty) {
  TempDir tmp("roles");
  auto none = LoadRoles(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  WriteFile(tmp.Sub(kRolesFile), "null\n");
  auto null = LoadRoles(tmp.path());
  ASSERT_TRUE(null) << null.error().message();
  EXPECT_TRUE(null->empty());

  // Clearing a role that was never set writes the file anyway.
  TempDir fresh("roles");
  // The "state" directory does not exist yet, so this also shows that clearing creates the data
  // directory.
  ASSERT_TRUE(ClearRole(fresh.Sub("state"), "models"));
  EXPECT_EQ(ReadFileOrError(fresh.Sub("state/storage-roles.json")), "{}\n");
}

// A corrupt file fails every operation with the decoder's error and is left
// exactly as it was, so nothing the administrator stored is lost.
TEST(RolesTest, CorruptFilesFailWithoutLosingAnything) {
  TempDir tmp("roles");
  FakePrograms noFindmnt;
  const std::string corrupt = "{\"jobs\": {\"path\": \"/j\"";
  // Built from the parser's own message, so the test does not depend on the parser's wording, only
  // on the "decode" prefix and path around it.
  const std::string decoderError =
      "decode " + tmp.Sub(kRolesFile) + ": " + ParseJson(corrupt).error().message();
  const std::string wrongType = R"({"jobs": "/j"})";
  // The three texts fail at different depths: the first is not complete JSON, the second has a
  // string where a selection belongs, and the third is an array at the top.
  for (const std::string& text : {corrupt, wrongType, std::string("[]")}) {
    SCOPED_TRACE(text);
    WriteFile(tmp.Sub(kRolesFile), text);
    auto load = LoadRoles(tmp.path());
    ASSERT_FALSE(load);
    if (text == corrupt) {
      EXPECT_EQ(load.error().message(), decoderError);
    }
    auto statuses = RoleStatuses(tmp.path(), noFindmnt.MakeEnv());
    ASSERT_FALSE(statuses);
    EXPECT_EQ(statuses.error().message(), load.error().message());
    // The path is a valid directory, so inspection succeeds and the refusal has to come from
    // loading the roles file.
    auto saved = SaveRole(tmp.path(), "jobs", tmp.path(), noFindmnt.MakeEnv());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), load.error().message());
    auto cleared = ClearRole(tmp.path(), "jobs");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message(), load.error().message());
    EXPECT_EQ(ReadFileOrError(tmp.Sub(kRolesFile)), text);
  }

  // The roles file has to be out of the way, because RoleStatuses loads it first and its error
  // would hide that of the main selection.
  std::filesystem::remove(tmp.Sub(kRolesFile));
  WriteFile(tmp.Sub(kSelectionFile), "{");
  auto statuses = RoleStatuses(tmp.path(), noFindmnt.MakeEnv());
  ASSERT_FALSE(statuses);
  EXPECT_EQ(statuses.error().message(),
            "decode " + tmp.Sub(kSelectionFile) + ": " + ParseJson("{").error().message());
}

// Changes from several threads at once are all kept: each load-modify-write
// of the roles file runs alone.
TEST(RolesTest, ConcurrentChangesAreAllKept) {
  // Six threads each work on their own role in the same file, and each also saves the main
  // selection. An update lost between loading and writing would show as a missing role at the end.
  TempDir tmp("roles");
  FakePrograms noFindmnt;
  const sys::Env env = noFindmnt.MakeEnv();
  const std::string dir = tmp.Sub("dir");
  std::filesystem::create_directory(dir);
  std::vector<std::string> failures;
  std::mutex mu;
  {
    // The threads join when this vector leaves the inner scope, so failures and the files can be
    // read afterwards without a lock.
    std::vector<std::jthread> threads;
    for (auto role : kRoles) {
      // The role is copied into each thread's closure, since the loop variable is gone before the
      // thread ends. Everything else is shared by reference and outlives the threads.
      threads.emplace_back([&, role = std::string(role)] {
        // Even rounds save and odd rounds clear, so the last round, 19, leaves the role cleared.
        // Hence the extra save after the loop.
        for (int i = 0; i < 20; ++i) {
          auto r = i % 2 == 0 ? SaveRole(tmp.path(), role, dir, env).has_value()
                              : ClearRole(tmp.path(), role).has_value();
          // Writes the other file under the same lock, mixing both kinds of change.
          auto m = Save(tmp.path(), at(dir), env);
          if (!r || !m) {
            std::lock_guard lock(mu);
            failures.push_back(role);
          }
        }
        // End with the role set.
        if (!SaveRole(tmp.path(), role, dir, env)) {
          std::lock_guard lock(mu);
          failures.push_back(role);
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << Join(failures, ",");
  auto roles = LoadRoles(tmp.path());
  ASSERT_TRUE(roles) << roles.error().message();
  // The count equals the number of roles only if each thread's final save survived the writes of
  // the others.
  EXPECT_EQ(roles->size(), kRoles.size());
  auto main = Load(tmp.path());
  ASSERT_TRUE(main) << main.error().message();
  EXPECT_EQ(main->Path, dir);
}

}  // namespace
}  // namespace zavik::storage
