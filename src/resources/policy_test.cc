/*
 * Exercises the stored policy against real files in a temporary directory: the exact text and
 * modes that Save leaves, what Load accepts or refuses, and which failure Adopt reports. Most of
 * these tests share a fixture that supplies the directory and can put raw text where Load will
 * look. The description test needs no files. The last test runs Save and Load from several threads
 * at once.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "resources/resources.h"
#include "sys/file.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::resources {
namespace {

// GoogleTest builds a new fixture object for each test, so tmp_ and dir_ are not carried from one
// test to the next. Write bypasses Save, which lets a test store text that Save would not produce.
class PolicyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  void Write(const std::string& text) { testing::WriteFile(Path(dir_), text); }
  testing::TempDir tmp_{"resources-test"};
  std::string dir_;
};

TEST_F(PolicyFileTest, MissingFileIsTheEmptyPolicy) {
  auto p = Load(dir_ + "/never-created");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->Configured);
  EXPECT_EQ(EncodeCompact(ToJson(*p)),
            R"({"configured":false,"cpu_threads":0,"memory_bytes":0,"storage_bytes":0,)"
            R"("max_concurrent_jobs":0,"gpu_enabled":false})"
            "\n");
  // Loading must leave the directory uncreated too, not just the file.
  EXPECT_FALSE(sys::Exists(dir_ + "/never-created"));
}

TEST_F(PolicyFileTest, SaveWritesIndentedFileAndLoadGivesItBack) {
  // Neither "a" nor "a/data" exists yet, so Save has to create two levels, and the mode of each is
  // checked below.
  std::string data = dir_ + "/a/data";
  // 8589934592 is 2^33, a value that would be lost if the size passed through 32 bits.
  Policy p{.Configured = true, .CPUThreads = 4, .MemoryBytes = 8589934592, .StorageBytes = 1,
           .MaxConcurrentJobs = 2};
  ASSERT_TRUE(Save(data, p));
  EXPECT_EQ(Path(data), data + "/resources.json");
  auto text = sys::ReadFile(Path(data));
  ASSERT_TRUE(text);
  // cpu_cores 0, no indexes and no VRAM limit: those keys are left out.
  EXPECT_EQ(*text, R"({
  "configured": true,
  "cpu_threads": 4,
  "memory_bytes": 8589934592,
  "storage_bytes": 1,
  "max_concurrent_jobs": 2,
  "gpu_enabled": false
}
)");
  EXPECT_EQ(testing::FileMode(Path(data)), 0640u);
  EXPECT_EQ(testing::FileMode(data), 0750u);
  EXPECT_EQ(testing::FileMode(dir_ + "/a"), 0750u);

  // Each field is set and non-zero, so no key is left out and a dropped or swapped field shows up.
  // The indexes are out of order, {1, 0}, to show that they are not sorted on the way.
  Policy full{.Configured = true, .CPUCores = 2, .CPUThreads = 4, .MemoryBytes = 3,
              .StorageBytes = 4, .MaxConcurrentJobs = 5, .GPUEnabled = true,
              .GPUIndexes = {1, 0}, .VRAMLimitBytes = 6};
  ASSERT_TRUE(Save(data, full));
  auto back = Load(data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(EncodeCompact(ToJson(*back)),
            R"({"configured":true,"cpu_cores":2,"cpu_threads":4,"memory_bytes":3,"storage_bytes":4,)"
            R"("max_concurrent_jobs":5,"gpu_enabled":true,"gpu_indexes":[1,0],"vram_limit_bytes":6})"
            "\n");
  EXPECT_FALSE(sys::Exists(Path(data) + ".tmp"));
}

TEST_F(PolicyFileTest, LoadTakesTheFileAsStored) {
  // Keys in any case, unknown keys, nulls; nothing is checked or defaulted.
  Write(R"({"CONFIGURED": true, "cpu_threads": -3, "gpu_indexes": null, "note": "x",
            "Max_Concurrent_Jobs": 0})");
  auto p = Load(dir_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->Configured);
  // Validate would refuse -3 threads, yet Load hands it back unchanged.
  EXPECT_EQ(p->CPUThreads, -3);
  EXPECT_TRUE(p->GPUIndexes.empty());
}

TEST_F(PolicyFileTest, CorruptFileIsAClearErrorAndStaysAsItIs) {
  const std::string path = dir_ + "/resources.json";
  // In turn: no text, a cut-off value, no JSON at all, an array in place of an object, a string
  // for a number, a negative for an unsigned field, a fraction for an integer, and a second value
  // after the first.
  for (const char* text : {"", "{\"configured\": tru", "not json", "[1, 2]",
                           R"({"cpu_threads": "four"})", R"({"memory_bytes": -1})",
                           R"({"gpu_indexes": [0.5]})", "{} {}"}) {
    Write(text);
    auto p = Load(dir_);
    ASSERT_FALSE(p) << text;
    EXPECT_TRUE(p.error().message().starts_with("decode " + path + ": ")) << p.error().message();
    // An error that looked like a missing file could be mistaken for a node that was never
    // configured.
    EXPECT_FALSE(p.error().IsNotFound());
    EXPECT_EQ(*sys::ReadFile(path), text);
  }

  // A read error other than a missing file is reported, not taken as empty.
  std::filesystem::remove(path);
  // A directory now has the file's name, so the path exists but cannot be read as a file.
  std::filesystem::create_directory(path);
  auto p = Load(dir_);
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().IsNotFound());
  EXPECT_NE(p.error().message().find(path), std::string::npos) << p.error().message();
}

TEST_F(PolicyFileTest, SaveFailuresAreReported) {
  // A regular file stands where a parent directory is needed. That makes the mkdir fail whatever
  // rights the test runs with, even as root.
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  auto r = Save(blocker + "/data", Policy{});
  ASSERT_FALSE(r);
  // Save passes the error on as it is, with no prefix of its own.
  EXPECT_EQ(r.error().message(), "mkdir " + blocker + ": not a directory");
}

TEST_F(PolicyFileTest, AdoptSavesOnlyWhatPassesTheCheck) {
  const Policy old{.Configured = true, .CPUThreads = 2};
  const Policy sent{.Configured = true, .CPUThreads = 8};
  ASSERT_TRUE(Save(dir_, old));
  // Both checks record the policy they are given, so the test can tell how often and with what
  // Adopt called them.
  std::vector<Policy> checked;
  auto passes = [&](const Policy& p) -> Result<void> {
    checked.push_back(p);
    return {};
  };
  auto refuses = [&](const Policy& p) -> Result<void> {
    checked.push_back(p);
    return Fail("cpu_threads exceeds detected threads");
  };

  // Refused: the check's error, marked so, and the stored policy stays.
  auto refused = Adopt(dir_, sent, refuses);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Rejected);
  EXPECT_EQ(refused.error().Cause.message(), "cpu_threads exceeds detected threads");
  // Still 2 from old, so the refused 8 did not reach the file.
  EXPECT_EQ(Load(dir_)->CPUThreads, 2);

  // Passed: saved.
  ASSERT_TRUE(Adopt(dir_, sent, passes));
  EXPECT_EQ(Load(dir_)->CPUThreads, 8);
  // One entry from the refused call and one from the accepted one: Adopt runs the check once per
  // call.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[1].CPUThreads, 8);

  // Passed but not saved: Save's error, not a refusal.
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  auto unsaved = Adopt(blocker + "/data", sent, passes);
  ASSERT_FALSE(unsaved);
  EXPECT_FALSE(unsaved.error().Rejected);
  EXPECT_EQ(unsaved.error().Cause.message(), "mkdir " + blocker + ": not a directory");
}

TEST(PolicyText, DescribeNamesTheShares) {
  // The counts of 8 and 1 cover plural and singular, and 1536 bytes is 1.5 × 1024, hence "1.5
  // KiB".
  struct {
    Policy p;
    const char* text;
  } cases[] = {
      {{}, "not configured"},
      {{.Configured = true, .CPUThreads = 8, .MemoryBytes = 16ull << 30,
        .StorageBytes = 100ull << 30, .MaxConcurrentJobs = 2},
       "8 threads, 16 GiB memory, 100 GiB storage, at most 2 jobs"},
      {{.Configured = true, .CPUThreads = 1, .MemoryBytes = 1, .StorageBytes = 1536,
        .MaxConcurrentJobs = 1, .GPUEnabled = true, .GPUIndexes = {0, 2}},
       "1 thread, 1 B memory, 1.5 KiB storage, at most 1 job, GPUs 0,2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.p), c.text);
}

TEST_F(PolicyFileTest, ConcurrentSavesAllSucceedAndLeaveOneWholePolicy) {
  constexpr int kWriters = 8;
  constexpr int kSaves = 40;
  std::vector<std::jthread> writers;
  std::atomic<int> failures = 0;
  for (int w = 1; w <= kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        // Threads, memory and jobs all carry the writer's number, so a file mixed from two writers
        // would show values that differ.
        Policy p{.Configured = true, .CPUThreads = w, .MemoryBytes = static_cast<uint64_t>(w),
                 .MaxConcurrentJobs = w};
        if (!Save(dir_, p)) ++failures;
        auto loaded = Load(dir_);
        // The policy read may be another writer's, so its fields are compared with each other and
        // not with w.
        if (!loaded || loaded->CPUThreads != static_cast<int64_t>(loaded->MemoryBytes)) ++failures;
      }
    });
  }
  // Destroying a std::jthread joins it, so every writer has finished before failures and the final
  // file are looked at.
  writers.clear();
  EXPECT_EQ(failures, 0);
  auto last = Load(dir_);
  ASSERT_TRUE(last);
  // Any writer may have been last, so any number from 1 to 8 is right; 0 would mean the empty
  // policy.
  EXPECT_GE(last->CPUThreads, 1);
  EXPECT_LE(last->CPUThreads, kWriters);
  EXPECT_EQ(last->MaxConcurrentJobs, last->CPUThreads);
}

}  // namespace
}  // namespace zavik::resources
