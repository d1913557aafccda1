/*
 * Checks the storage selection through its public calls and the internal pathWithin, partly with
 * fakes and partly on real filesystems mounted from loop devices. The larger tables run each row
 * under a SCOPED_TRACE, so a failure names its case, and spell out the expected messages, which
 * pins their wording. Tests with FakePrograms script what findmnt prints and count its runs; those
 * with a default sys::Env ask the host itself, and the ones that use LoopMount need a host that
 * lets them mount. A fake clock drives the MountCache tests, so the age limit is tested to the
 * millisecond.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "storage/internal.h"
#include "storage/roles.h"
#include "storage/testing/storage_fixture.h"
#include "sys/file.h"
#include "sys/host.h"
#include "testing/fake_clock.h"

namespace zavik::storage {
namespace {

using namespace testing;  // the names the storage tests share

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The working directory as a prefix for a relative path.
std::string cwdPrefix() {
  std::string cwd = std::filesystem::current_path().string();
  // At the root the prefix must be empty: callers append "/" and a name, and "/" plus "/ x" would
  // give two slashes where the cleaned path has one.
  return cwd == "/" ? "" : cwd;
}

// The wording is written out instead of built from kNoIdentityReason, so a change of that constant
// shows up as a test failure.
std::string legacyReason(const std::string& path) {
  return "legacy selection has no filesystem identity; run 'zavikctl storage set " + path +
         "' once to refresh it";
}

// ---- Normalize ---------------------------------------------------------------

TEST(NormalizeTest, ResolvesOrRefusesPaths) {
  TempDir tmp("normalize");
  // The expected results are built from d and compared with what realpath returns, so the
  // temporary directory's own path must be free of symbolic links.
  std::string d = tmp.path();
  std::filesystem::create_directories(d + "/real/sub");
  std::filesystem::create_directories(d + "/with space");
  WriteFile(d + "/file", "x");
  std::filesystem::create_directory_symlink(d + "/real", d + "/link");
  // A symbolic link may be created before its target exists, which gives both the dangling link
  // here and the pair below that point at each other.
  std::filesystem::create_symlink(d + "/gone", d + "/dangling");
  std::filesystem::create_symlink(d + "/loop-b", d + "/loop-a");
  std::filesystem::create_symlink(d + "/loop-a", d + "/loop-b");

  struct Case {
    std::string name;
    std::string path;
    std::string want;   // resolved path, when it succeeds
    std::string error;  // exact message, when it fails
  };
  // A path with a leading blank does not begin with "/", so it is taken as relative: " /d/real" is
  // joined to the working directory and the message shows that joined path, while the quoted part
  // shows the path as entered. The NUL rows pass an explicit length, because a string built from
  // the bare literal would stop at the NUL.
  const Case cases[] = {
      {"empty", "", "", "storage path cannot be empty"},
      {"only blanks", "   ", "", "storage path cannot be empty"},
      {"blanks and tabs", " \t\n", "", "storage path cannot be empty"},
      {"plain directory", d + "/real", d + "/real", ""},
      {"trailing slash and dots", d + "/real/./sub/../", d + "/real", ""},
      {"symbolic link resolved", d + "/link/sub", d + "/real/sub", ""},
      {"space inside a name", d + "/with space", d + "/with space", ""},
      {"surrounding blanks are not trimmed", " " + d + "/real", "",
       "cannot resolve storage path " + Quote(" " + d + "/real") + ": realpath " +
           cwdPrefix() + "/ " + d + "/real: no such file or directory"},
      {"missing directory", d + "/none", "",
       "cannot resolve storage path " + Quote(d + "/none") + ": realpath " + d +
           "/none: no such file or directory"},
      {"dangling symbolic link", d + "/dangling", "",
       "cannot resolve storage path " + Quote(d + "/dangling") + ": realpath " + d +
           "/dangling: no such file or directory"},
      {"symbolic link loop", d + "/loop-a", "",
       "cannot resolve storage path " + Quote(d + "/loop-a") + ": realpath " + d +
           "/loop-a: too many levels of symbolic links"},
      {"regular file", d + "/link/../file", "",
       "storage path " + Quote(d + "/file") + " is not a directory"},
      // Cut at the NUL it would select d/real: refused instead.
      {"NUL byte", d + std::string("/real\0/sub", 9), "",
       "storage path " + Quote(d + std::string("/real\0/sub", 9)) + " contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Normalize(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(NormalizeTest, RelativePathIsTakenFromWorkingDirectory) {
  TempDir tmp("normalize");
  std::filesystem::create_directories(tmp.Sub("a/b"));
  // The working directory belongs to the whole process. It is put back before the first assertion
  // on the results, since a failed ASSERT returns at once and would leave later tests inside the
  // temporary directory.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Sub("a"));
  auto got = Normalize("b");
  auto dot = Normalize(".");
  std::filesystem::current_path(old);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp.Sub("a/b"));
  ASSERT_TRUE(dot);
  EXPECT_EQ(*dot, tmp.Sub("a"));
}

// ---- pathWithin ----------------------------------------------------------------

TEST(PathWithinTest, ComparesText) {
  struct Case {
    std::string path, root;
    bool want;
  };
  // Rows come in near pairs around the component boundary. "/data/x" lies within "/data//" because
  // the root's trailing slashes are dropped, "/datastore" shares the letters of "/data" but not a
  // whole component, and the empty path lies within neither "/" nor "/data".
  const Case cases[] = {
      {"/data", "/", true},        {"/", "/", true},           {"", "/", false},
      {"data", "/", false},        {"/data", "/data", true},   {"/data/x", "/data", true},
      {"/data/x", "/data/", true}, {"/data/x", "/data//", true}, {"/datastore", "/data", false},
      {"/dat", "/data", false},    {"/data", "/data/x", false}, {"", "/data", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::pathWithin(c.path, c.root), c.want) << c.path << " within " << c.root;
  }
}

// ---- Records -------------------------------------------------------------------

TEST(RecordsTest, JsonShapes) {
  Status full;
  full.Path = "/srv/data";
  full.Device = "/dev/sdb1";
  full.FSUUID = "u-1";
  full.FSType = "ext4";
  full.Ready = true;
  full.Verified = true;
  full.Reason = "r";
  full.TotalBytes = 10;
  full.FreeBytes = 4;
  // Compared as text, so the order of the keys is checked as well as their values: the selection's
  // four first, then the fields of Status.
  EXPECT_EQ(EncodeCompact(ToJson(full)),
            R"({"path":"/srv/data","device":"/dev/sdb1","fs_uuid":"u-1","fs_type":"ext4",)"
            R"("ready":true,"verified":true,"reason":"r","total_bytes":10,"free_bytes":4})"
            "\n");
  // A default Status shows which keys may be absent: the empty device, fs_uuid, fs_type and reason
  // vanish, while the false flags and zero sizes are still written.
  EXPECT_EQ(EncodeCompact(ToJson(Status{})),
            R"({"path":"","ready":false,"verified":false,"total_bytes":0,"free_bytes":0})"
            "\n");
  EXPECT_EQ(EncodeCompact(ToJson(at("/x"))), "{\"path\":\"/x\"}\n");

  Status back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson(full)), back));
  // Both sides are encoded again and compared as text, which covers the encoded fields in one
  // check without an equality operator on Status.
  EXPECT_EQ(EncodeCompact(ToJson(back)), EncodeCompact(ToJson(full)));
}

// ---- Load and Save -------------------------------------------------------------

TEST(LoadTest, MissingOrEmptyPathMeansRoot) {
  TempDir tmp("load");
  auto missing = Load(tmp.path());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(EncodeCompact(ToJson(*missing)), "{\"path\":\"/\"}\n");

  // The keys differ in case from those Save writes and one is unknown, so this also checks that
  // decoding accepts both. The empty path becomes "/", yet the stored device survives.
  WriteFile(tmp.Sub(kSelectionFile), R"({"PATH": "", "Device": "/dev/sda1", "extra": 1})");
  auto empty = Load(tmp.path());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Path, "/");
  EXPECT_EQ(empty->Device, "/dev/sda1");

  // A node that never selected storage works on "/" without identity: ready
  // but not verified, so consumers refuse it.
  Status st = Verify(*missing, sys::Env{});
  EXPECT_EQ(st.Path, "/");
  EXPECT_TRUE(st.Ready);
  EXPECT_FALSE(st.Verified);
  EXPECT_EQ(st.Reason, legacyReason("/"));
  // The path was measured even though nothing pins it: a missing identity affects Verified and
  // Reason, not the sizes.
  EXPECT_GT(st.TotalBytes, 0u);
}

TEST(LoadTest, CorruptFileGivesDecoderError) {
  TempDir tmp("load");
  const std::string file = tmp.Sub(kSelectionFile);
  struct Case {
    std::string text;
    std::string error;
  };
  // Each failure must begin with this prefix, which names the file, so that an operator can find
  // the damaged one.
  const std::string decode = "decode " + file + ": ";
  // The 100000 nested brackets check that deep input ends in an error instead of exhausting the
  // stack. The last two rows are valid JSON of the wrong shape; their empty error means that only
  // the prefix is checked.
  const Case cases[] = {
      {"", decode + "unexpected end of JSON input"},
      {"{\"path\": \"/srv", decode + ParseJson("{\"path\": \"/srv").error().message()},
      {"not json", decode + ParseJson("not json").error().message()},
      {std::string(100000, '[') + std::string(100000, ']'),
       decode + "json: nesting deeper than 512 levels"},
      {"[1]", ""},
      {R"({"path": 5})", ""},
  };
  for (const auto& c : cases) {
    // Shortened because one of the texts is 200000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    WriteFile(file, c.text);
    auto got = Load(tmp.path());
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_EQ(got.error().message().rfind(decode, 0), 0u) << got.error().message();
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Written as a plain comparison, so a failure does not print both texts, which can be very
    // long.
    EXPECT_TRUE(ReadFileOrError(file) == c.text);  // nothing rewritten
  }
}

TEST(SaveTest, RefusedPathWritesNothing) {
  TempDir tmp("save");
  WriteFile(tmp.Sub("file"), "x");
  const std::string before = "{\n  \"path\": \"/old\"\n}\n";
  WriteFile(tmp.Sub(kSelectionFile), before);
  // One path for each way Normalize refuses: blank, missing, and present but not a directory.
  for (const std::string& bad : {std::string("  "), tmp.Sub("missing"), tmp.Sub("file")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Save(tmp.path(), at(bad), sys::Env{}));
    EXPECT_EQ(ReadFileOrError(tmp.Sub(kSelectionFile)), before);
  }
  // Nor is a missing data directory created.
  EXPECT_FALSE(Save(tmp.Sub("state"), at(tmp.Sub("missing")), sys::Env{}));
  // Save inspects the path before it creates dataDir; with the two steps swapped, a refused
  // selection would leave an empty directory behind.
  EXPECT_FALSE(sys::Exists(tmp.Sub("state")));
}

TEST(SaveTest, StoresInspectedIdentity) {
  TempDir tmp("save");
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  std::filesystem::create_directory((*fs)->MountPoint() + "/data");
  std::filesystem::create_directory_symlink((*fs)->MountPoint() + "/data", tmp.Sub("link"));
  // Neither state nor state/zavik exists yet, so Save has to create both levels.
  const std::string dataDir = tmp.Sub("state/zavik");

  ::umask(022);
  // The caller's identity fields are ignored; the link is resolved.
  ASSERT_TRUE(Save(dataDir, Selection{tmp.Sub("link"), "/dev/x", "u", ""}, sys::Env{}));
  const std::string data = (*fs)->MountPoint() + "/data";
  // The whole file is compared. It must hold the link's target and the volume's own device, UUID
  // and type, none of the made-up values passed in, and no readiness or sizes.
  EXPECT_EQ(ReadFileOrError(dataDir + "/storage.json"),
            "{\n  \"path\": \"" + data + "\",\n  \"device\": \"" + (*fs)->Device() +
                "\",\n  \"fs_uuid\": \"" + (*fs)->UUID() + "\",\n  \"fs_type\": \"ext4\"\n}\n");
  // The umask set above clears write permission for group and others, so the modes do not depend
  // on the shell that started the test. Neither 0640 nor 0750 has those bits, and both come
  // through unchanged.
  EXPECT_EQ(FileMode(dataDir + "/storage.json"), 0640u);
  EXPECT_EQ(FileMode(dataDir), 0750u);
  // The atomic replacement must not leave its temporary file beside the result.
  EXPECT_FALSE(sys::Exists(dataDir + "/storage.json.tmp"));

  // Closes the circle: what Save wrote, Load reads, and Verify accepts it against the same mounted
  // volume.
  auto loaded = Load(dataDir);
  ASSERT_TRUE(loaded);
  Status st = Verify(*loaded, sys::Env{});
  EXPECT_TRUE(st.Ready);
  EXPECT_TRUE(st.Verified);
  EXPECT_EQ(st.Reason, "");
}

// ---- Inspect and findmnt ------------------------------------------------------

TEST(InspectTest, ReadsIdentityFromFindmnt) {
  TempDir tmp("inspect");
  struct Case {
    std::string name;
    bool installed;
    sys::ProcessResult result;
    std::string device, type, uuid;
  };
  // The second line of the two-line output carries a UUID that must not be picked up for the
  // first. Output with a single field counts as a failure, so even the device stays empty, and a
  // non-zero exit discards fields that would otherwise parse.
  const Case cases[] = {
      {"with UUID", true, FakePrograms::Printed("/dev/sda1 ext4 0a1b-2c\n"), "/dev/sda1", "ext4",
       "0a1b-2c"},
      {"dash UUID", true, FakePrograms::Printed("/dev/sda1 ext4 -\n"), "/dev/sda1", "ext4", ""},
      {"no UUID column", true, FakePrograms::Printed("/dev/vda ext4 \n"), "/dev/vda", "ext4", ""},
      {"only the first line counts", true,
       FakePrograms::Printed("/dev/sda1 ext4\n/dev/sdb1 xfs u-2\n"), "/dev/sda1", "ext4", ""},
      {"incomplete output", true, FakePrograms::Printed("/dev/sda1\n"), "", "", ""},
      {"no output", true, FakePrograms::Printed(""), "", "", ""},
      {"findmnt fails; its output is ignored", true,
       [] {
         auto r = FakePrograms::Printed("/dev/sda1 ext4 u\n");
         r.exit_code = 1;
         return r;
       }(),
       "", "", ""},
      {"findmnt missing", false, {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so the calls recorded below belong to that row alone.
    FakePrograms fake;
    // Without a result for findmnt the fake behaves as if the program were not installed; the
    // lookup then fails and nothing is run.
    if (c.installed) fake.results["findmnt"] = c.result;
    auto st = Inspect(tmp.path() + "/", fake.MakeEnv());
    // Inspect succeeds in every row: a findmnt problem costs the identity and with it Verified,
    // but not Ready or the sizes.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Path, tmp.path());
    EXPECT_EQ(st->Device, c.device);
    EXPECT_EQ(st->FSType, c.type);
    EXPECT_EQ(st->FSUUID, c.uuid);
    EXPECT_TRUE(st->Ready);
    EXPECT_EQ(st->Verified, !c.uuid.empty());
    EXPECT_EQ(st->Reason, "");
    EXPECT_GT(st->TotalBytes, 0u);
    if (c.installed) {
      // The argument list is compared in full, with the path already normalized: the slash added
      // above is gone. One inner list means exactly one run.
      std::vector<std::vector<std::string>> want = {
          {"/fake/bin/findmnt", "-n", "-T", tmp.path(), "-o", "SOURCE,FSTYPE,UUID", "--raw"}};
      EXPECT_EQ(fake.calls(), want);
    } else {
      EXPECT_TRUE(fake.calls().empty());
    }
  }
}

TEST(InspectTest, SpaceOfTheResolvedPathOrItsError) {
  TempDir tmp("inspect-space");
  FakePrograms fake;
  testing::FakeSpace space;
  sys::Env env = fake.MakeEnv();
  // Replaces the measurement of space alone; paths are still resolved on the real disk, so the
  // temporary directory has to exist.
  env.space = &space;

  // The figures are asked of the resolved path, trailing slash gone.
  space.filesystems[tmp.path()] = {.total_bytes = 10ull << 30, .available_bytes = 3ull << 30};
  auto st = Inspect(tmp.path() + "/", env);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->TotalBytes, 10ull << 30);
  EXPECT_EQ(st->FreeBytes, 3ull << 30);
  // One entry, so the space was asked for once and under no other spelling of the path.
  EXPECT_EQ(space.asked(), std::vector<std::string>{tmp.path()});

  // A filesystem whose space cannot be read is not inspected, and Verify
  // gives the reason.
  space.filesystems.clear();
  // With its entry gone the fake reports an error, although the directory itself still exists and
  // Normalize accepts it. That separates a failed measurement from a bad path.
  auto failed = Inspect(tmp.path(), env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "statfs " + tmp.path() + ": no such file or directory");
  Selection selected;
  selected.Path = tmp.path();
  Status verified = Verify(selected, env);
  EXPECT_FALSE(verified.Ready);
  EXPECT_EQ(verified.Reason, failed.error().message());
}

TEST(InspectTest, FilesystemBytesOfLoopFilesystem) {
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  auto bytes = sys::StatFilesystemSpace((*fs)->MountPoint());
  ASSERT_TRUE(bytes) << bytes.error().message();
  // A range, not an exact figure, because a filesystem keeps part of its volume for its own
  // tables: the total must lie above 32 MiB and at or below 64 MiB.
  EXPECT_GT(bytes->total_bytes, 32ull << 20);
  EXPECT_LE(bytes->total_bytes, 64ull << 20);
  EXPECT_GT(bytes->available_bytes, 0u);
  EXPECT_LE(bytes->available_bytes, bytes->total_bytes);

  auto missing = sys::StatFilesystemSpace((*fs)->MountPoint() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());

  // The real findmnt identifies the filesystem by its UUID.
  auto st = Inspect((*fs)->MountPoint(), sys::Env{});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Device, (*fs)->Device());
  EXPECT_EQ(st->FSUUID, (*fs)->UUID());
  EXPECT_EQ(st->FSType, "ext4");
  EXPECT_TRUE(st->Verified);
  // Both ways of measuring must agree. The total is the figure to compare, as free space could
  // change between the two reads.
  EXPECT_EQ(st->TotalBytes, bytes->total_bytes);
}

// ---- Verify ---------------------------------------------------------------------

TEST(VerifyTest, CasesAgainstMountedFilesystem) {
  TempDir tmp("verify");
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  const std::string mp = (*fs)->MountPoint();
  const std::string dev = (*fs)->Device();
  const std::string uuid = (*fs)->UUID();
  const std::string data = mp + "/data";
  std::filesystem::create_directory(data);
  WriteFile(mp + "/file", "x");
  std::filesystem::create_directory_symlink(data, tmp.Sub("link"));
  // A well-formed UUID that the new volume is not expected to have.
  const std::string other = "00000000-0000-4000-8000-000000000000";

  struct Case {
    std::string name;
    Selection sel;
    bool ready, verified;
    std::string reason;
    std::string device, uuid, type;  // of the result
    bool measured;                   // totals from the filesystem, else 0
  };
  // The expected identity depends on the outcome. A match reports what was found, so the stale
  // "/dev/sdz9" and "xfs" are replaced by the real values. A UUID mismatch, or a path that cannot
  // be inspected, reports the stored identity. A source mismatch without a UUID reports the found
  // one. Verified follows the stored UUID alone, so it can be true while Ready is false.
  const Case cases[] = {
      {"UUID matches", {data, dev, uuid, "ext4"}, true, true, "", dev, uuid, "ext4", true},
      {"UUID matches through a link; the path stays as passed",
       {tmp.Sub("link"), "", uuid, ""}, true, true, "", dev, uuid, "ext4", true},
      {"UUID matches on another device name", {data, "/dev/sdz9", uuid, "xfs"}, true, true, "",
       dev, uuid, "ext4", true},
      {"UUID differs", {data, "/dev/sdz9", other, "xfs"}, false, true,
       "filesystem mismatch: expected UUID " + other + " on " + data + ", found UUID " + uuid +
           " on " + dev,
       "/dev/sdz9", other, "xfs", true},
      {"UUID case differs", {data, dev, upper(uuid), "ext4"}, false, true,
       "filesystem mismatch: expected UUID " + upper(uuid) + " on " + data + ", found UUID " +
           uuid + " on " + dev,
       dev, upper(uuid), "ext4", true},
      {"no UUID, same source", {data, dev, "", ""}, true, false,
       "filesystem UUID is unavailable; mount identity is checked by source only", dev, uuid,
       "ext4", true},
      {"no UUID, other source", {data, "/dev/sdz9", "", "ext4"}, false, false,
       "mount source mismatch: expected /dev/sdz9 on " + data + ", found " + dev, dev, uuid, "ext4",
       true},
      {"no identity", {data, "", "", ""}, true, false, legacyReason(data), dev, uuid, "ext4", true},
      {"directory missing, UUID stored", {data + "/gone", dev, uuid, "ext4"}, false, true,
       "cannot resolve storage path " + Quote(data + "/gone") + ": realpath " + data +
           "/gone: no such file or directory",
       dev, uuid, "ext4", false},
      {"directory missing, no identity", {data + "/gone", "", "", ""}, false, false,
       "cannot resolve storage path " + Quote(data + "/gone") + ": realpath " + data +
           "/gone: no such file or directory",
       "", "", "", false},
      {"regular file", {mp + "/file", dev, uuid, "ext4"}, false, true,
       "storage path " + Quote(mp + "/file") + " is not a directory", dev, uuid, "ext4", false},
      {"empty path", {"", dev, uuid, "ext4"}, false, true, "storage path cannot be empty", dev, uuid,
       "ext4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Verify(c.sel, sys::Env{});
    EXPECT_EQ(st.Path, c.sel.Path);
    EXPECT_EQ(st.Ready, c.ready);
    EXPECT_EQ(st.Verified, c.verified);
    EXPECT_EQ(st.Reason, c.reason);
    EXPECT_EQ(st.Device, c.device);
    EXPECT_EQ(st.FSUUID, c.uuid);
    EXPECT_EQ(st.FSType, c.type);
    // Sizes are zero exactly in the rows where the path itself could not be inspected; a mismatch
    // still measures the filesystem that was found.
    if (c.measured) {
      EXPECT_GT(st.TotalBytes, 0u);
    } else {
      EXPECT_EQ(st.TotalBytes, 0u);
      EXPECT_EQ(st.FreeBytes, 0u);
    }
  }
}

// Makes a fresh loop-mounted volume and saves its new directory "data" as
// the main selection in dataDir.
void selectDataOnVolume(const std::string& dataDir, std::unique_ptr<LoopMount>& fs,
                        std::string& data) {
  auto made = LoopMount::Create();
  // A failed ASSERT returns from this helper only, not from the test that called it, so callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(made) << made.error().message();
  // The caller takes ownership, so the volume outlives this function and the caller can compare
  // its UUID.
  fs = std::move(*made);
  data = fs->MountPoint() + "/data";
  std::filesystem::create_directory(data);
  ASSERT_TRUE(Save(dataDir, at(data), sys::Env{}));
}

// The selected directory disappears: the stored identity still counts as
// pinned, but the storage is not ready.
TEST(VerifyTest, SelectedDirectoryRemoved) {
  TempDir tmp("verify");
  std::unique_ptr<LoopMount> fs;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(selectDataOnVolume(tmp.path(), fs, data));
  // The volume stays mounted and only the directory goes, so the failure comes from resolving the
  // path and not from comparing UUIDs.
  std::filesystem::remove(data);

  auto sel = Load(tmp.path());
  ASSERT_TRUE(sel);
  Status st = Verify(*sel, sys::Env{});
  EXPECT_FALSE(st.Ready);
  EXPECT_TRUE(st.Verified);
  EXPECT_EQ(st.Reason, "cannot resolve storage path " + Quote(data) + ": realpath " + data +
                           ": no such file or directory");
  // Nothing could be found at the path, so this UUID is the one read from the stored file.
  EXPECT_EQ(st.FSUUID, fs->UUID());
  EXPECT_EQ(st.TotalBytes, 0u);
  EXPECT_EQ(st.FreeBytes, 0u);
}

// A different disk mounted at the selected path is caught, and the storage
// is usable again once the right one is back.
TEST(VerifyTest, DifferentFilesystemMountedAtSelectedPath) {
  TempDir tmp("verify");
  std::unique_ptr<LoopMount> fs;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(selectDataOnVolume(tmp.path(), fs, data));
  auto sel = Load(tmp.path());
  ASSERT_TRUE(sel);

  // Mounted over the selected directory itself: the path still resolves to the same text, and only
  // the identity behind it differs.
  auto intruder = LoopMount::Create({.mount_point = data});
  ASSERT_TRUE(intruder) << intruder.error().message();
  Status st = Verify(*sel, sys::Env{});
  EXPECT_FALSE(st.Ready);
  EXPECT_TRUE(st.Verified);
  EXPECT_EQ(st.Reason, "filesystem mismatch: expected UUID " + fs->UUID() + " on " + data +
                           ", found UUID " + (*intruder)->UUID() + " on " + (*intruder)->Device());
  EXPECT_EQ(st.Device, fs->Device());  // the stored identity is reported
  EXPECT_EQ(st.FSUUID, fs->UUID());
  // These are the sizes of the intruding filesystem, although the identity beside them is the
  // stored one.
  EXPECT_GT(st.TotalBytes, 0u);

  // Removing the upper mount uncovers the original directory. The selection was not saved again,
  // so the same stored UUID must now match.
  ASSERT_TRUE((*intruder)->Unmount());
  st = Verify(*sel, sys::Env{});
  EXPECT_TRUE(st.Ready);
  EXPECT_TRUE(st.Verified);
}

// The disk failed to mount: its empty mount point now lies on the parent
// filesystem. Once it is mounted again, even on another loop device, the
// UUID matches again.
TEST(VerifyTest, FilesystemNoLongerMounted) {
  TempDir tmp("verify");
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  const std::string mp = (*fs)->MountPoint();
  ASSERT_TRUE(Save(tmp.path(), at(mp), sys::Env{}));
  auto sel = Load(tmp.path());
  ASSERT_TRUE(sel);
  ASSERT_TRUE((*fs)->Unmount());

  // Whatever holds the temporary directory differs from host to host, so the parent's UUID and
  // device are read first and used to build the expected message. It also holds when the parent
  // has no UUID, since an empty one cannot match the stored one.
  auto parent = Inspect(mp, sys::Env{});
  ASSERT_TRUE(parent) << parent.error().message();
  Status st = Verify(*sel, sys::Env{});
  EXPECT_FALSE(st.Ready);
  EXPECT_TRUE(st.Verified);
  EXPECT_EQ(st.Reason, "filesystem mismatch: expected UUID " + sel->FSUUID + " on " + mp +
                           ", found UUID " + parent->FSUUID + " on " + parent->Device);
  EXPECT_EQ(st.Device, sel->Device);

  ASSERT_TRUE((*fs)->Mount());
  st = Verify(*sel, sys::Env{});
  EXPECT_TRUE(st.Ready) << st.Reason;
  EXPECT_TRUE(st.Verified);
  // Compared with the volume's current device, not the stored one, because a match by UUID reports
  // the source found now.
  EXPECT_EQ(st.Device, (*fs)->Device());
}

// ---- MountCache ---------------------------------------------------------------

// Polling checks within the cache's bound ask findmnt once; the bound's end,
// a change of a selection and a dropped cache each make the next check ask
// again, and a scope without the cache always asks.
TEST(MountCacheTest, KeepsAnIdentityForItsBoundOrUntilASelectionChanges) {
  TempDir tmp("kept");
  const std::string data = tmp.Sub("data");
  const std::string dir = tmp.Sub("store");
  ASSERT_TRUE(sys::MkdirAll(dir));
  FakePrograms fake;
  // The answer is scripted, but the device number in the cache key comes from a real stat of the
  // store directory, so that directory must exist.
  fake.results["findmnt"] = FakePrograms::Printed("/dev/sdz1 ext4 1111-aaaa\n");
  zavik::testing::FakeClock clock;
  sys::Env env = fake.MakeEnv();
  env.clock = &clock;
  ASSERT_TRUE(Save(data, at(dir), env));
  auto sel = Load(data);
  ASSERT_TRUE(sel);
  // Counts the programs run so far. Save has already run findmnt once, so the checks below are
  // measured from a baseline taken after it.
  auto asked = [&] { return fake.commands().size(); };
  MountCache kept(std::chrono::milliseconds(1000));
  // Each check opens and closes its own scope, which discards the scope's memo; whatever is reused
  // between two checks can come only from kept.
  auto check = [&] {
    CheckScope scope(kept);
    return Verify(*sel, env);
  };

  const size_t before = asked();
  EXPECT_TRUE(Usable(check()));
  EXPECT_EQ(asked(), before + 1);
  // The identity is now 999 ms old, one short of the limit. The further millisecond below makes it
  // 1000, which is no longer less than keep.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(Usable(check()));
  EXPECT_EQ(asked(), before + 1) << "kept within its bound";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Usable(check()));
  EXPECT_EQ(asked(), before + 2) << "asked again at the bound";

  ASSERT_TRUE(SaveRole(data, "jobs", dir, env));
  // SaveRole runs outside any scope, so neither memo nor cache can answer it and it asks for
  // itself.
  EXPECT_EQ(asked(), before + 3) << "a role is stored as findmnt says now";
  EXPECT_TRUE(Usable(check()));
  EXPECT_EQ(asked(), before + 4) << "a change of a selection drops what was kept";
  ASSERT_TRUE(ClearRole(data, "jobs"));
  EXPECT_TRUE(Usable(check()));
  // The one added run belongs to the check: ClearRole asks nothing, but it makes the kept identity
  // stale.
  EXPECT_EQ(asked(), before + 5);
  kept.Drop();
  EXPECT_TRUE(Usable(check()));
  EXPECT_EQ(asked(), before + 6);

  {
    // The clock has not moved since the last check, so kept still holds a fresh identity; the
    // extra run shows that a scope without the cache does not see it.
    CheckScope plain;
    EXPECT_TRUE(Usable(Verify(*sel, env)));
  }
  EXPECT_EQ(asked(), before + 7) << "a scope without the cache asks";
}

// A filesystem unmounted from under the selection is seen at the next
// check, however fresh the kept identity is.
TEST(MountCacheTest, UnmountIsSeenAtOnce) {
  TempDir tmp("kept");
  std::unique_ptr<LoopMount> fs;
  std::string data;
  ASSERT_NO_FATAL_FAILURE(selectDataOnVolume(tmp.path(), fs, data));
  auto sel = Load(tmp.path());
  ASSERT_TRUE(sel);
  zavik::testing::FakeClock clock;  // never moves: the identity stays fresh
  // Only the clock is replaced, so the real findmnt names the volume and then its parent.
  sys::Env env;
  env.clock = &clock;
  MountCache kept;
  {
    // The block ends the scope, and with it the memo, before the unmount; the kept identity
    // remains and is still fresh by the frozen clock.
    CheckScope scope(kept);
    EXPECT_TRUE(Usable(Verify(*sel, env)));
  }
  ASSERT_TRUE(fs->Unmount());
  std::filesystem::create_directories(data);  // the same path, on the parent filesystem
  // The directory now has the parent's device number. The volume's entry is kept under another
  // key, so the lookup misses and findmnt is asked despite the entry's age.
  CheckScope scope(kept);
  Status st = Verify(*sel, env);
  EXPECT_FALSE(st.Ready);
  // Only the beginning is compared, as the rest names the parent filesystem, which this test does
  // not look up.
  EXPECT_TRUE(st.Reason.starts_with("filesystem mismatch")) << st.Reason;
}

}  // namespace
}  // namespace zavik::storage
