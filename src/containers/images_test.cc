/*
 * Exercises the naming, record keeping, verification and pulling of container images on real files
 * in temporary storage, with a fake Apptainer in place of the real one. The pull tests steer the
 * fake through ZAVIK_STANDIN_* environment variables, then compare the returned record or error
 * with the directory listing, the records file and a fresh StatusFor. The concurrent tests start
 * their threads in an inner block, whose end joins them before results are read.
 */
#include "containers/images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "containers/internal.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "testing/apptainer.h"
#include "testing/files.h"

namespace zavik::containers {
namespace {

using testing::FakeApptainer;
using testing::FileMode;
using testing::ListDir;
using testing::MakeManifest;
using testing::MakeTool;
using testing::ReadFileOrEmpty;
using testing::ScopedEnv;
using testing::Storage;
using testing::WriteFile;

// Serves both as the pinned image and as the exact argument expected on Apptainer's command line,
// so it has no blanks around it; the test of trimming adds them itself.
constexpr char kSource[] = "docker://registry.example.org/biocontainers/fastp:0.23.4--h5f740d0_0";

TEST(ImageNamesTest, SafeNamesAndPaths) {
  struct Case {
    std::string id, version, file;
  };
  // In "v1//..\t2" the two slashes become one '_', the dots stay and the tab becomes another '_',
  // giving "v1_.._2". Dots, dashes and underscores are trimmed only at the ends: "../../etc" turns
  // into ".._.._etc" and then "etc". The two bytes of the accented letter make one run, which is
  // trimmed as well.
  const Case cases[] = {
      {"fastp", "0.23.4", "fastp-0.23.4.sif"},
      {"fastp", "1.0/rc 2", "fastp-1.0_rc_2.sif"},
      {"fastp", "", "fastp-pinned.sif"},
      {"fastp", "..-_", "fastp-pinned.sif"},       // nothing left after trimming
      {"fastp", "v1//..\t2", "fastp-v1_.._2.sif"},  // one '_' per run
      {"../../etc", "x", "etc-x.sif"},              // no way out of the directory
      {"tool\xc3\xa9", "_1.0_", "tool-1.0.sif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    EXPECT_EQ(internal::imageFileName(c.id, c.version), c.file);
  }
  EXPECT_EQ(internal::partialPath("/srv/c/fastp-0.23.4.sif"), "/srv/c/fastp-0.23.4.partial.sif");
}

TEST(FindToolTest, ExactIDOnly) {
  // Both entries share the ID and differ in their image, so the image shows which one was
  // returned.
  auto m = MakeManifest({MakeTool("fastp", kSource), MakeTool("fastp", "second")});
  auto t = FindTool(m, "fastp");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Container.Image, kSource);  // the first of that ID
  auto missing = FindTool(m, "FastP");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown tool \"FastP\"");
}

TEST(RecordsTest, MissingOrNullFileIsEmptyAndCorruptFileIsAnError) {
  zavik::testing::TempDir tmp("records");
  // Nothing creates this directory, so even a data directory that does not exist counts as having
  // no records.
  auto none = LoadRecords(tmp.Sub("absent"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  WriteFile(tmp.Sub(kRecordsFile), "null\n");
  auto null = LoadRecords(tmp.path());
  ASSERT_TRUE(null) << null.error().message();
  EXPECT_TRUE(null->empty());
  // This is well-formed JSON with a string where a number belongs, so the failure comes from
  // decoding the record, not from parsing. Broken syntax is covered by the "records unreadable"
  // case of StatusForTest.
  WriteFile(tmp.Sub(kRecordsFile), "{\"fastp\": {\"size_bytes\": \"big\"}}");
  auto bad = LoadRecords(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "decode " + tmp.Sub(kRecordsFile) + ": "))
      << bad.error().message();
}

// Each case starts from an intact, recorded image file and changes one thing.
TEST(StatusForTest, EveryReason) {
  Storage st;
  ASSERT_TRUE(st.ok());
  const std::string image = st.ContainersDir() + "/fastp-0.23.4.sif";
  const std::string content(3 << 20, 'i');

  struct Case {
    std::string name;
    std::string manifestImage;
    std::function<void(const std::string& dataDir)> change;
    bool pinned, cached, verified;
    std::string reason;  // "" for verified; a prefix when ending in "*"
  };
  const std::vector<Case> cases = {
      {"intact", kSource, [](auto&) {}, true, true, true, ""},
      {"not pinned", " \t", [](auto&) {}, false, false, false,
       "container image is not pinned in the tool manifest"},
      {"never pulled", kSource,
       [](const std::string& d) { ::unlink(sys::JoinPath(d, kRecordsFile).c_str()); }, true, false,
       false, "container is not cached"},
      {"file gone", kSource, [&](auto&) { ::unlink(image.c_str()); }, true, false, false,
       "cached image is unavailable: stat " + image + ": no such file or directory"},
      {"truncated", kSource, [&](auto&) { ::truncate(image.c_str(), 1000); }, true, true, false,
       "cached image size changed"},
      {"one byte changed", kSource,
       [&](auto&) {
         // The middle byte is at offset 1572864 of 3145728. The length stays the same, so the size
         // comparison passes and only the digest can reveal the change.
         std::string changed = content;
         changed[changed.size() / 2] = 'j';
         WriteFile(image, changed);
       },
       true, true, false, "cached image checksum mismatch"},
      {"records unreadable", kSource,
       [](const std::string& d) { WriteFile(sys::JoinPath(d, kRecordsFile), "{\"fastp\": 7"); },
       true, false, false, "decode *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the image and the records anew undoes the damage of the case before, since all cases
    // share one Storage. saveRecords is given the whole map, so a records file that is gone or
    // broken does not matter to it.
    WriteFile(image, content);
    ImageRecord rec;
    rec.ToolID = "fastp";
    rec.ToolName = "fastp";
    rec.Source = kSource;
    rec.Path = image;
    // The digest comes from a test helper, so the intact case also checks the hashing done by
    // StatusFor against a separate calculation.
    rec.SHA256 = testing::Sha256sum(image);
    rec.SizeBytes = static_cast<int64_t>(content.size());
    rec.PulledAt = Now();
    rec.Runtime = "apptainer";
    {
      // saveRecords is called with the records lock held by the caller, whereas putRecord is
      // called without it further down. The block releases the lock before StatusFor and ImageFor
      // run.
      std::lock_guard lock(internal::recordsMutex());
      ASSERT_TRUE(internal::saveRecords(st.DataDir(), {{"fastp", rec}}));
    }
    c.change(st.DataDir());

    tools::Tool tool = MakeTool("fastp", c.manifestImage);
    Status got = StatusFor(st.DataDir(), tool);
    EXPECT_EQ(got.ToolID, "fastp");
    EXPECT_EQ(got.Source, c.manifestImage);
    EXPECT_EQ(got.Pinned, c.pinned);
    EXPECT_EQ(got.Cached, c.cached);
    EXPECT_EQ(got.Verified, c.verified);
    // "decode *" is compared as the prefix "decode ", because the rest is the decoder's own text.
    // The empty reason of a verified image has no star and must match exactly.
    if (HasSuffix(c.reason, "*")) {
      EXPECT_TRUE(HasPrefix(got.Reason, c.reason.substr(0, c.reason.size() - 1))) << got.Reason;
    } else {
      EXPECT_EQ(got.Reason, c.reason);
    }
    // Three cases end before a record is found: a blank image in the manifest, no records file,
    // and one that cannot be decoded. The other four show the recorded values even when the image
    // file is gone or cut short.
    bool recordRead = c.pinned && c.name != "never pulled" && c.name != "records unreadable";
    // Path, digest and size are the record's, whatever the file is now.
    EXPECT_EQ(got.Path, recordRead ? image : "");
    EXPECT_EQ(got.SHA256, recordRead ? rec.SHA256 : "");
    EXPECT_EQ(got.SizeBytes, recordRead ? rec.SizeBytes : 0);

    auto img = ImageFor(st.DataDir(), tool);
    if (c.verified) {
      ASSERT_TRUE(img) << img.error().message();
      // Equality covers every field, PulledAt included, so the time must come back from the
      // records file exactly as it was saved.
      EXPECT_EQ(*img, rec);
    } else {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().message(), "container for fastp is not verified: " + got.Reason);
    }
  }
}

TEST(StatusForTest, JSONLeavesOutEmptyKeys) {
  zavik::testing::TempDir tmp("status-json");
  Status st = StatusFor(tmp.path(), MakeTool("fastp", ""));
  // Empty strings and a zero size lose their keys, while false flags are still written. Decoding
  // must therefore give absent keys their default values, or the comparison with back below would
  // fail.
  EXPECT_EQ(EncodeCompact(ToJson(st)),
            "{\"tool_id\":\"fastp\",\"pinned\":false,\"cached\":false,\"verified\":false,"
            "\"reason\":\"container image is not pinned in the tool manifest\"}\n");
  Status back;
  ASSERT_TRUE(DecodeRecord(EncodeCompact(ToJson(st)), back));
  EXPECT_EQ(back, st);
}

TEST(PullTest, PullsThroughApptainerAndRecordsTheImage) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  // Three variables for three outcomes in Apptainer's environment: one is passed on unchanged, one
  // is replaced by a path below the cache role, and one that is not set here must not be added by
  // the pull.
  ScopedEnv inherited("ZAVIK_TEST_INHERITED", "kept");
  ScopedEnv replaced("APPTAINER_CACHEDIR", "/inherited/cache");
  ScopedEnv noThreads("OMP_NUM_THREADS", std::nullopt);

  // The tool wanted is second, so Tools[1] is the entry changed further down. The blank and the
  // newline around its source must be gone from both the command line and the record.
  auto manifest = MakeManifest(
      {MakeTool("other", "docker://x/y:1"), MakeTool("fastp", std::string(" ") + kSource + "\n", "0.23.4")});
  const std::string finalPath = st.ContainersDir() + "/fastp-0.23.4.sif";
  const std::string partial = st.ContainersDir() + "/fastp-0.23.4.partial.sif";
  // A leftover partial file must neither stop the pull nor outlive it; the directory listing below
  // allows only the final image.
  WriteFile(partial, "left over from a crash");

  // The two readings of the clock bracket the pull, which bounds PulledAt without fixing its
  // value.
  Time before = Now();
  auto rec = Pull({}, st.DataDir(), manifest, "fastp", st.Env());
  Time after = Now();
  ASSERT_TRUE(rec) << rec.error().message();

  EXPECT_EQ(apptainer.Argv(), (std::vector<std::string>{"pull", "--force", partial, kSource}));
  auto env = apptainer.Env();
  EXPECT_EQ(env["APPTAINER_CACHEDIR"], st.CacheDir() + "/apptainer");
  EXPECT_EQ(env["APPTAINER_TMPDIR"], st.CacheDir() + "/tmp");
  EXPECT_EQ(env["ZAVIK_TEST_INHERITED"], "kept");
  EXPECT_FALSE(env.contains("OMP_NUM_THREADS"));
  EXPECT_EQ(apptainer.Cwd(), std::filesystem::current_path().string());
  EXPECT_EQ(FileMode(st.CacheDir() + "/apptainer"), 0750u);
  EXPECT_EQ(FileMode(st.CacheDir() + "/tmp"), 0750u);
  EXPECT_TRUE(ListDir(st.CacheDir() + "/tmp").empty());  // no captured output left

  EXPECT_EQ(rec->ToolID, "fastp");
  EXPECT_EQ(rec->ToolName, "fastp tool");
  EXPECT_EQ(rec->Source, kSource);
  EXPECT_EQ(rec->Version, "0.23.4");
  EXPECT_EQ(rec->Path, finalPath);
  EXPECT_EQ(rec->SHA256, testing::Sha256sum(finalPath));
  EXPECT_EQ(rec->SizeBytes, static_cast<int64_t>(std::filesystem::file_size(finalPath)));
  EXPECT_GT(rec->SizeBytes, 100000);
  EXPECT_GE(rec->PulledAt, before);
  EXPECT_LE(rec->PulledAt, after);
  EXPECT_EQ(rec->Runtime, "apptainer");
  EXPECT_EQ(ListDir(st.ContainersDir()), std::vector<std::string>{"fastp-0.23.4.sif"});

  const std::string recordsFile = sys::JoinPath(st.DataDir(), kRecordsFile);
  // Comparing the whole text also proves that "other", which is in the manifest but was not
  // pulled, gets no entry.
  EXPECT_EQ(ReadFileOrEmpty(recordsFile), EncodeIndented(Json::object({{"fastp", ToJson(*rec)}})));
  EXPECT_EQ(FileMode(recordsFile), 0640u);
  auto loaded = LoadRecords(st.DataDir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (RecordMap{{"fastp", *rec}}));

  tools::Tool tool = *FindTool(manifest, "fastp");
  Status status = StatusFor(st.DataDir(), tool);
  EXPECT_TRUE(status.Verified) << status.Reason;
  auto img = ImageFor(st.DataDir(), tool);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, *rec);

  // A new version gets a file of its own; the old file stays, the record moves.
  manifest.Tools[1].Container.Version = "0.24.0";
  manifest.Tools[1].Container.Image = "oras://registry.example.org/fastp:0.24.0";
  auto next = Pull({}, st.DataDir(), manifest, "fastp", st.Env());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Path, st.ContainersDir() + "/fastp-0.24.0.sif");
  EXPECT_NE(next->SHA256, rec->SHA256);
  EXPECT_EQ(ListDir(st.ContainersDir()),
            (std::vector<std::string>{"fastp-0.23.4.sif", "fastp-0.24.0.sif"}));
  // Records are keyed by tool ID, so the new one takes the place of the old although both image
  // files exist.
  EXPECT_EQ(*LoadRecords(st.DataDir()), (RecordMap{{"fastp", *next}}));
}

TEST(PullTest, FailedPullRemovesThePartialFileAndKeepsTheOldImage) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  auto manifest = MakeManifest({MakeTool("fastp", kSource, "0.23.4")});
  auto first = Pull({}, st.DataDir(), manifest, "fastp", st.Env());
  ASSERT_TRUE(first) << first.error().message();
  const std::string recordsFile = sys::JoinPath(st.DataDir(), kRecordsFile);
  const std::string recordsBefore = ReadFileOrEmpty(recordsFile);

  // Set only after the first pull, which has to succeed so that there is an earlier image and
  // record to preserve.
  ScopedEnv fail("ZAVIK_STANDIN_FAIL_PULL", "1");
  auto failed = Pull({}, st.DataDir(), manifest, "fastp", st.Env());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "apptainer pull failed: exit status 255: INFO:    Fetching image (stand-in) " +
                std::string(kSource) +
                "\nFATAL:   While making image from oci registry: stand-in asked to fail "
                "(ZAVIK_STANDIN_FAIL_PULL)");
  // The second call shows that the failure came from the process itself and not from a refusal
  // before it was started.
  EXPECT_EQ(apptainer.Calls(), 2);
  EXPECT_EQ(ListDir(st.ContainersDir()), std::vector<std::string>{"fastp-0.23.4.sif"});
  EXPECT_EQ(ReadFileOrEmpty(recordsFile), recordsBefore);
  EXPECT_TRUE(StatusFor(st.DataDir(), manifest.Tools[0]).Verified);
}

TEST(PullTest, CancellingKillsApptainerAndLeavesNoPartialFile) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  // The sleep of 120 seconds outlasts the canceller, which waits at most 600 times 50 ms, or 30
  // seconds. The pull can therefore not finish by itself before the stop request.
  ScopedEnv slow("ZAVIK_STANDIN_SLEEP", "120");
  auto manifest = MakeManifest({MakeTool("fastp", kSource, "0.23.4")});
  std::stop_source stop;
  std::jthread canceller([&] {
    // Cancel once the stand-in has started writing the partial image.
    const std::string partial = st.ContainersDir() + "/fastp-0.23.4.partial.sif";
    for (int i = 0; i < 600 && !sys::Exists(partial); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.request_stop();
  });
  auto got = Pull(stop.get_token(), st.DataDir(), manifest, "fastp", st.Env());
  ASSERT_FALSE(got);
  // "signal: killed" tells a killed process from one that exited, and the "INFO:" after it is
  // output captured before the kill.
  EXPECT_TRUE(HasPrefix(got.error().message(), "apptainer pull failed: signal: killed: INFO:"))
      << got.error().message();
  EXPECT_TRUE(ListDir(st.ContainersDir()).empty());
  EXPECT_FALSE(sys::Exists(sys::JoinPath(st.DataDir(), kRecordsFile)));
}

// Refusals that come before Apptainer is started: nothing is run or written.
TEST(PullTest, RefusalsRunNothing) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  struct Case {
    std::string name;
    tools::Tool tool;
    std::string id;
    std::string want;
    // Does nothing by default, so only the cases that alter storage or PATH name a setup.
    std::function<void()> setup = [] {};
  };
  // Kept outside the loop and empty at first, so that PATH changes only when the last case fills
  // it, and stays changed until the reset after the loop.
  std::optional<ScopedEnv> path;
  zavik::testing::TempDir emptyBin("empty-bin");
  // Setups add up, because all cases share one Storage, so the order matters. Once the cache role
  // is cleared it stays unusable, yet the next case expects the containers error: that role is
  // checked first. The last case expects the missing Apptainer to be reported while both roles are
  // unusable, so that check precedes both. Placing such a case earlier would change what the later
  // ones see.
  const std::vector<Case> cases = {
      {"unknown tool", MakeTool("fastp", kSource), "nope", "unknown tool \"nope\""},
      {"disabled", MakeTool("fastp", kSource, "1", false), "fastp", "tool fastp is disabled"},
      {"blank image", MakeTool("fastp", " \t "), "fastp",
       "tool fastp does not yet have a pinned container image"},
      {"https", MakeTool("fastp", "https://example.org/fastp:1"), "fastp",
       "unsupported container source \"https://example.org/fastp:1\""},
      {"bare name", MakeTool("fastp", "fastp:0.23.4"), "fastp",
       "unsupported container source \"fastp:0.23.4\""},
      {"scheme case", MakeTool("fastp", "Docker://example.org/fastp:1"), "fastp",
       "unsupported container source \"Docker://example.org/fastp:1\""},
      {"cache role unusable", MakeTool("fastp", kSource), "fastp",
       "cache storage is not ready/verified: role directory does not exist",
       [&] { ASSERT_TRUE(storage::ClearRole(st.DataDir(), "cache")); }},
      {"containers role unusable", MakeTool("fastp", kSource), "fastp",
       "containers storage is not ready/verified: role directory does not exist",
       [&] { ASSERT_TRUE(storage::ClearRole(st.DataDir(), "containers")); }},
      {"no apptainer", MakeTool("fastp", "library://example/fastp:1"), "fastp",
       "apptainer is required; install it before pulling tool containers",
       [&] { path.emplace("PATH", emptyBin.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = Pull({}, st.DataDir(), MakeManifest({c.tool}), c.id, st.Env());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  path.reset();
  EXPECT_EQ(apptainer.Calls(), 0);
  EXPECT_FALSE(sys::Exists(sys::JoinPath(st.DataDir(), kRecordsFile)));
  EXPECT_TRUE(ListDir(st.ContainersDir()).empty());
}

TEST(PullTest, CorruptRecordsFileIsNotOverwritten) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  const std::string recordsFile = sys::JoinPath(st.DataDir(), kRecordsFile);
  // The object breaks off after its first key. A pull that treated this as an empty map and saved
  // its own record would wipe out the records of other tools, so it has to fail instead.
  WriteFile(recordsFile, "{\"other\": ");
  auto got =
      Pull({}, st.DataDir(), MakeManifest({MakeTool("fastp", kSource, "1")}), "fastp", st.Env());
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().message(), "decode " + recordsFile + ": "))
      << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(recordsFile), "{\"other\": ");
  // The pulled image stays where it was put.
  EXPECT_EQ(ListDir(st.ContainersDir()), std::vector<std::string>{"fastp-1.sif"});
}

TEST(PullTest, PullsOfDifferentToolsAtOnceKeepEveryRecord) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  std::vector<tools::Tool> tools;
  for (const char* id : {"fastp", "bwa", "samtools", "seqkit"}) {
    tools.push_back(MakeTool(id, std::string("docker://example.org/") + id + ":1", "1"));
  }
  auto manifest = MakeManifest(tools);
  // One slot for each thread, allocated before they start, so the threads write to separate
  // strings and need no lock.
  std::vector<std::string> errors(tools.size());
  {
    std::vector<std::jthread> pulls;
    for (size_t i = 0; i < tools.size(); ++i) {
      // The index is captured by value because the loop changes i while earlier threads may still
      // be using theirs.
      pulls.emplace_back([&, i] {
        auto r = Pull({}, st.DataDir(), manifest, tools[i].ID, st.Env());
        if (!r) errors[i] = r.error().message();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto records = LoadRecords(st.DataDir());
  ASSERT_TRUE(records);
  // If two pulls loaded the same map and saved one after the other, the later save would drop the
  // earlier record and the count would fall below four.
  EXPECT_EQ(records->size(), tools.size());
  for (const auto& t : tools) {
    Status s = StatusFor(st.DataDir(), t);
    EXPECT_TRUE(s.Verified) << t.ID << ": " << s.Reason;
  }
}

// The record update of a pull, from many threads at once, as pulls of
// different tools finishing together do it.
TEST(RecordsTest, ConcurrentUpdatesAreAllKept) {
  Storage st;
  ASSERT_TRUE(st.ok());
  // Six threads with ten records each give 60 different IDs, from "tool-0-0" to "tool-5-9", so a
  // single lost update shows in the final count.
  constexpr int kThreads = 6, kEach = 10;
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ImageRecord rec;
          rec.ToolID = fmt::format("tool-{}-{}", t, i);
          rec.PulledAt = Now();
          // Called without holding recordsMutex: putRecord itself has to keep its load, change and
          // save together. A thread stops at its first error, which its slot then keeps.
          if (auto r = internal::putRecord(st.DataDir(), rec); !r) {
            errors[t] = r.error().message();
            return;
          }
        }
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto records = LoadRecords(st.DataDir());
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->size(), static_cast<size_t>(kThreads * kEach));
}

TEST(PullTest, PullsOfOneToolDoNotOverlap) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  // Each pull writes its header, pauses, then writes the rest: two pulls
  // sharing the partial file at once would corrupt or lose it.
  ScopedEnv slow("ZAVIK_STANDIN_SLEEP", "0.5");
  auto manifest = MakeManifest({MakeTool("fastp", kSource, "0.23.4")});
  std::vector<std::string> errors(3);
  {
    std::vector<std::jthread> pulls;
    for (size_t i = 0; i < errors.size(); ++i) {
      pulls.emplace_back([&, i] {
        auto r = Pull({}, st.DataDir(), manifest, "fastp", st.Env());
        if (!r) errors[i] = r.error().message();
      });
    }
  }
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // The pulls that waited do not settle for the image just verified; each one runs Apptainer
  // again, hence three calls.
  EXPECT_EQ(apptainer.Calls(), 3);
  EXPECT_EQ(ListDir(st.ContainersDir()), std::vector<std::string>{"fastp-0.23.4.sif"});
  Status s = StatusFor(st.DataDir(), manifest.Tools[0]);
  EXPECT_TRUE(s.Verified) << s.Reason;
}

TEST(PullTest, WaitingForAnotherPullOfTheToolCanBeCancelled) {
  Storage st;
  ASSERT_TRUE(st.ok());
  FakeApptainer apptainer;
  ScopedEnv slow("ZAVIK_STANDIN_SLEEP", "3");
  auto manifest = MakeManifest({MakeTool("fastp", kSource, "0.23.4")});
  // This pull has an empty stop token, so the later request cannot touch it. Its thread is joined
  // at the end of the test, before the storage and the fake declared above are destroyed.
  std::jthread first([&] { EXPECT_TRUE(Pull({}, st.DataDir(), manifest, "fastp", st.Env())); });
  while (apptainer.Calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A nonzero call count means that the first pull has already reached Apptainer, so the second
  // one is sure to find the tool taken.
  std::stop_source stop;
  std::jthread canceller([&] {
    // The request comes after 200 ms while the first pull sleeps for 3 seconds, so it reaches the
    // second pull during its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto second = Pull(stop.get_token(), st.DataDir(), manifest, "fastp", st.Env());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "pull of fastp cancelled while waiting for another pull of it");
  // Still one call: the cancelled pull gave up without starting Apptainer.
  EXPECT_EQ(apptainer.Calls(), 1);
}

}  // namespace
}  // namespace zavik::containers
