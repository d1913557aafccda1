/*
 * Checks the mount listing and the lsblk listing, first against fixtures and then against the
 * machine the tests run on. The mount fixtures pair an invented table with real directories,
 * because List measures each mount point it keeps. The lsblk fixtures hand Devices canned program
 * output and record the command line it ran. The live tests use a default Env, so they need a
 * machine that can make loop mounts and has lsblk.
 */
#include "storage/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/strings.h"
#include "storage/internal.h"
#include "testing/fake_processes.h"
#include "testing/files.h"
#include "testing/loop_mount.h"

namespace zavik::storage {
namespace {

using FakePrograms = zavik::testing::FakeProcessRunner;
using testing::TempDir;
using testing::WriteFile;

// Besides the four escapes, the cases cover near misses: \041 is an octal escape outside the set,
// \04 is cut short and a lone backslash ends the text. These have to come back unchanged.
TEST(UnescapeMountTest, DecodesTheFourEscapesInOnePass) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},
      {"\\134040", "\\040"},  // a decoded backslash does not start a new escape
      {"\\041\\04\\", "\\041\\04\\"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::unescapeMount(c.in), c.want) << c.in;
}

// A fixture mount table over real directories (so they can be measured).
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The directories differ in length and nesting on purpose: "x" is shorter than "mnt/a" and
    // "mnt/longer", and "srv/data/sub" gives a selected path that lies within two nested mount
    // points. "missing" is not created, so a mount there cannot be measured.
    for (const char* dir : {"data dir", "mnt/a", "srv/data/sub", "mnt/longer", "x", "nfs"}) {
      std::filesystem::create_directories(tmp_.Sub(dir));
    }
  }
  // Root directory under which the fake environment looks up /proc files. SetUp does not create
  // it, so a test that never calls table() has no mount table at all.
  std::string proc() const { return tmp_.Sub("root"); }
  void table(const std::string& text) { WriteFile(proc() + "/proc/self/mounts", text); }

  TempDir tmp_{"mounts"};
  FakePrograms fake_;
};

// Each device in the table exercises one rule for choosing among its mounts. For sdb1, mnt/a is
// held first, srv/data replaces it because it contains the selected path, and the shorter x cannot
// displace a selected mount. For sdc1 neither mount is selected, so x replaces mnt/longer by
// length alone. loop3 goes because of its squashfs type while loop4 at the same directory stays,
// which shows that loop devices as such are not filtered.
TEST_F(ListTest, KeepsDiskMountsOncePerDevice) {
  const std::string t = tmp_.path();
  table("sysfs /sys sysfs rw,nosuid 0 0\n"
        "/dev/sda2 / ext4 rw 0 0\n"
        "tmpfs /dev/shm tmpfs rw 0 0\n"
        "overlay / overlay rw 0 0\n"
        "server:/export " + t + "/nfs nfs4 rw 0 0\n"
        "/dev/loop3 " + t + "/x squashfs ro 0 0\n"
        "/dev/loop4 " + t + "/x ext4 rw 0 0\n"
        "/dev/sdb1 " + t + "/mnt/a ext4 rw 0 0\n"
        "/dev/sdb1 " + t + "/srv/data xfs rw 0 0\n"
        "/dev/sdb1 " + t + "/x ext4 rw 0 0\n"  // shorter, but not selected
        "/dev/sdc1 " + t + "/mnt/longer ext4 rw 0 0\n"
        "/dev/sdc1 " + t + "/x ext4 rw 0 0\n"
        "/dev/sdd1 " + t + "/data\\040dir btrfs rw 0 0\n"
        "/dev/sde1 " + t + "/missing ext4 rw 0 0\n"
        "/dev/sdf1 " + t + "/srv ext4 rw 0 0\n"
        "/dev/sdf1 " + t + "/srv/data ext4 rw 0 0\n"  // both selected: the last wins
        "short line\n"
        "\n");
  // The selected path is below "/", so sda2 is marked as well as sdb1 and sdf1. The mark is
  // decided for each device separately; no single best match is sought across devices.
  auto got = List(t + "/srv/data/sub", fake_.MakeEnv(proc()));
  ASSERT_TRUE(got) << got.error().message();

  struct Want {
    std::string device, mount_point, type;
    bool selected;
  };
  const std::vector<Want> wants = {
      {"/dev/loop4", t + "/x", "ext4", false},
      {"/dev/sda2", "/", "ext4", true},
      {"/dev/sdb1", t + "/srv/data", "xfs", true},
      {"/dev/sdc1", t + "/x", "ext4", false},
      {"/dev/sdd1", t + "/data dir", "btrfs", false},
      {"/dev/sdf1", t + "/srv/data", "ext4", true},
  };
  // An exact count is needed here: it catches an extra entry, and it keeps the indexing below
  // within range.
  ASSERT_EQ(got->size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].device);
    const Mount& m = (*got)[i];
    EXPECT_EQ(m.Device, wants[i].device);
    EXPECT_EQ(m.MountPoint, wants[i].mount_point);
    EXPECT_EQ(m.FSType, wants[i].type);
    EXPECT_EQ(m.Selected, wants[i].selected);
    // The sizes are those of the real filesystem under the fixture directories, so only their
    // bounds can be checked.
    EXPECT_GT(m.TotalBytes, 0u);
    EXPECT_LE(m.FreeBytes, m.TotalBytes);
  }
  // Listing mounts must not start any program; it works from the table and the space query alone.
  EXPECT_TRUE(fake_.calls().empty());
}

// The only mount is "/", which contains every absolute path. If an unresolved selection were still
// matched as text, the missing path would mark it, so false here shows that resolving comes first.
TEST_F(ListTest, SelectedPathThatDoesNotResolveMarksNothing) {
  table("/dev/sda2 / ext4 rw 0 0\n");
  for (const std::string& selected : {std::string(""), tmp_.Sub("missing")}) {
    auto got = List(selected, fake_.MakeEnv(proc()));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_FALSE((*got)[0].Selected);
  }
}

TEST_F(ListTest, UnreadableTableFails) {
  // No table has been written yet, so this call meets a missing file. The error has to keep its
  // not-found kind, not just a message.
  auto missing = List("/", fake_.MakeEnv(proc()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();

  // The second line is 11 + 65536 + 12 = 65559 bytes, just over the limit. The first line is
  // valid, yet the call returns an error and not a partial list.
  table("/dev/sda2 / ext4 rw 0 0\n/dev/sdb1 /" + std::string(65536, 'a') + " ext4 rw 0 0\n");
  auto tooLong = List("/", fake_.MakeEnv(proc()));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            "read /proc/self/mounts: mount table line longer than 65536 bytes");
}

// A loop-mounted volume is a filesystem an administrator may choose.
TEST(ListLiveTest, ReadsThisMachinesMountTableWithLoopVolumes) {
  // The volume is mounted for as long as fs lives, so it has to stay in scope until the listing
  // has been checked.
  auto fs = testing::LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  auto got = List((*fs)->MountPoint(), sys::Env{});
  ASSERT_TRUE(got) << got.error().message();
  // Other mounts of the machine may be listed too, so the test looks for its own volume and
  // requires only the /dev/ source of the rest.
  bool listed = false;
  for (const auto& m : *got) {
    EXPECT_TRUE(HasPrefix(m.Device, "/dev/")) << m.Device;
    if (m.MountPoint == (*fs)->MountPoint()) {
      listed = true;
      EXPECT_EQ(m.Device, (*fs)->Device());
      EXPECT_TRUE(m.Selected);
    }
  }
  EXPECT_TRUE(listed) << (*fs)->MountPoint();
}

TEST(RecordsTest, MountAndDeviceJsonShapes) {
  // The values are given by position, so reordering the fields of Mount would change what this
  // test encodes. Zero or false members are still written, as "selected" shows.
  Mount m{"/dev/sda1", "/", "ext4", 2, 1, false};
  EXPECT_EQ(EncodeCompact(ToJson(m)),
            R"({"device":"/dev/sda1","mount_point":"/","fs_type":"ext4","total_bytes":2,)"
            R"("free_bytes":1,"selected":false})"
            "\n");
  // Only the four fields that are always encoded are set, so the expected text proves that the
  // empty ones are left out and not written as "" or [].
  BlockDevice bare;
  bare.Name = "sdb";
  bare.Path = "/dev/sdb";
  bare.SizeBytes = 5;
  bare.Type = "disk";
  EXPECT_EQ(EncodeCompact(ToJson(bare)),
            R"({"name":"sdb","path":"/dev/sdb","size_bytes":5,"type":"disk"})"
            "\n");
  BlockDevice full = bare;
  full.FSType = "ext4";
  full.MountPoints = {"/a", "/b"};
  full.Model = "M";
  full.UUID = "u";
  EXPECT_EQ(EncodeCompact(ToJson(full)),
            R"({"name":"sdb","path":"/dev/sdb","size_bytes":5,"fs_type":"ext4","type":"disk",)"
            R"("mount_points":["/a","/b"],"model":"M","uuid":"u"})"
            "\n");
  // Comparing the encoded texts of both records checks every field the encoding carries, without
  // needing equality on BlockDevice.
  BlockDevice back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson(full)), back));
  EXPECT_EQ(EncodeCompact(ToJson(back)), EncodeCompact(ToJson(full)));
}

// ---- lsblk ----------------------------------------------------------------------

TEST(LsblkValueTest, StrAndNumber) {
  // One value is read both as text and as a number. Text is kept as written even where the number
  // falls back to 0.
  struct Case {
    std::string json;  // "missing" for no value at all
    std::string text;
    uint64_t number;
  };
  // Numbers cover the full unsigned range: 9223372036854775813 is above the signed 64-bit maximum
  // and must come through exactly, while 18446744073709551616, one past the unsigned maximum, is
  // held at that maximum. Fractions are cut, so 8.75 gives 8, and negative values or text with a
  // unit give 0.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"missing", "", 0},
      {"null", "", 0},
      {R"("sda")", "sda", 0},
      {R"("500107862016")", "500107862016", 500107862016},
      {"500107862016", "500107862016", 500107862016},
      {"8", "8", 8},
      {"8.75", "8.75", 8},
      {"9223372036854775813", "9223372036854775813", 9223372036854775813ull},
      {R"("9223372036854775813")", "9223372036854775813", 9223372036854775813ull},
      {"18446744073709551615", "18446744073709551615", max},
      {R"("18446744073709551616")", "18446744073709551616", max},
      {R"("99999999999999999999999")", "99999999999999999999999", max},
      {"-5", "-5", 0},
      {R"("-5")", "-5", 0},
      {R"("12 GiB")", "12 GiB", 0},
      {R"("")", "", 0},
      {"true", "true", 0},
      {"false", "false", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A member that is absent reaches the helpers as a null pointer, whereas JSON null reaches
    // them as a value. Both have to give empty text and 0.
    if (c.json == "missing") {
      EXPECT_EQ(internal::str(nullptr), c.text);
      EXPECT_EQ(internal::number(nullptr), c.number);
      continue;
    }
    Json v = Json::parse(c.json);
    EXPECT_EQ(internal::str(&v), c.text);
    EXPECT_EQ(internal::number(&v), c.number);
  }
}

// Filtering by type must not cut off the tree below a node: loop0 is dropped but its partition
// loop0p1 is listed. The lvm volume below sda2 is dropped for its own type. Entries of the wrong
// shape, such as the 7, the null and "children": "none", are passed over without an error, and
// spaces around a model name are trimmed.
TEST(DevicesTest, ListsDisksAndPartitionsSortedByPath) {
  FakePrograms fake;
  // Sizes as numbers (newer lsblk) and as strings (older lsblk).
  fake.results["lsblk"] = FakePrograms::Printed(R"({"blockdevices": [
    {"name": "sdb", "path": "/dev/sdb", "size": "500107862016", "fstype": null, "type": "disk",
     "mountpoints": [null], "model": "  Samsung SSD 870  ", "uuid": null},
    {"name": "loop0", "path": "/dev/loop0", "size": 4096, "type": "loop", "mountpoints": ["/snap/x"],
     "children": [{"name": "loop0p1", "path": "/dev/loop0p1", "size": 1024, "type": "part"}]},
    {"name": "sda", "path": "/dev/sda", "size": 500107862016, "type": "disk", "mountpoints": [null],
     "model": "WDC", "children": [
       {"name": "sda2", "path": "/dev/sda2", "size": "1000", "fstype": "LVM2_member", "type": "part",
        "mountpoints": [null], "children": [
          {"name": "vg-root", "path": "/dev/mapper/vg-root", "size": 900, "fstype": "ext4",
           "type": "lvm", "mountpoints": ["/", null, "/var/snap"]}]},
       {"name": "sda1", "path": "/dev/sda1", "size": 512, "fstype": "vfat", "type": "part",
        "mountpoints": ["/boot/efi"], "uuid": "ABCD-1234", "children": "none"},
       7
     ]},
    {"name": "sr0", "path": "/dev/sr0", "size": 1, "type": "rom"},
    null
  ]})");
  auto got = Devices(fake.MakeEnv());
  ASSERT_TRUE(got) << got.error().message();

  // The arguments are compared exactly and as the only call, so changing the requested columns
  // means changing this list too.
  std::vector<std::vector<std::string>> wantCalls = {
      {"/fake/bin/lsblk", "-J", "-b", "-o", "NAME,PATH,SIZE,FSTYPE,TYPE,MOUNTPOINTS,MODEL,UUID"}};
  EXPECT_EQ(fake.calls(), wantCalls);
  // The result is compared as a JSON array, whose order counts, so this also checks the sorting:
  // sda1 comes before sda2 although the input has them the other way round.
  Json listed = Json::array();
  for (const auto& d : *got) listed.push_back(ToJson(d));
  EXPECT_EQ(listed, Json::parse(R"([
    {"name": "loop0p1", "path": "/dev/loop0p1", "size_bytes": 1024, "type": "part"},
    {"name": "sda", "path": "/dev/sda", "size_bytes": 500107862016, "type": "disk", "model": "WDC"},
    {"name": "sda1", "path": "/dev/sda1", "size_bytes": 512, "fs_type": "vfat", "type": "part",
     "mount_points": ["/boot/efi"], "uuid": "ABCD-1234"},
    {"name": "sda2", "path": "/dev/sda2", "size_bytes": 1000, "fs_type": "LVM2_member",
     "type": "part"},
    {"name": "sdb", "path": "/dev/sdb", "size_bytes": 500107862016, "type": "disk",
     "model": "Samsung SSD 870"}
  ])"));
}

// Covers the three ways to fail: the program is absent, it exits with an error, or it prints
// something that does not decode. The newline at the end of stderr is not carried into the
// message.
TEST(DevicesTest, Failures) {
  struct Case {
    std::string name;
    bool installed;
    sys::ProcessResult result;
    std::string error;  // exact, or empty for "some decoder error"
  };
  const Case cases[] = {
      {"lsblk missing", false, {}, "lsblk is required to enumerate block devices"},
      {"lsblk fails", true, FakePrograms::Exited(1, "lsblk: unknown column\n"),
       "lsblk: exit status 1: lsblk: unknown column"},
      {"not JSON", true, FakePrograms::Printed("NAME SIZE\nsda 1\n"), ""},
      {"empty output", true, FakePrograms::Printed(""), "unexpected end of JSON input"},
      {"not an object", true, FakePrograms::Printed("[]"), ""},
      {"devices not a list", true, FakePrograms::Printed(R"({"blockdevices": {}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fake;
    // Without an entry in results the fake environment has no such program, which is how the "not
    // installed" case is made.
    if (c.installed) fake.results["lsblk"] = c.result;
    auto got = Devices(fake.MakeEnv());
    ASSERT_FALSE(got);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error().message().empty());
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // A null device list counts as no devices, unlike the {} above, which is an error.
  FakePrograms none;
  none.results["lsblk"] = FakePrograms::Printed(R"({"blockdevices": null})");
  auto empty = Devices(none.MakeEnv());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST(DevicesLiveTest, RunsThisMachinesLsblk) {
  // The machine's own devices are unknown, so only the type filter can be checked.
  auto got = Devices(sys::Env{});
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& d : *got) EXPECT_TRUE(d.Type == "disk" || d.Type == "part") << d.Path;
}

}  // namespace
}  // namespace zavik::storage
