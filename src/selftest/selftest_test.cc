/*
 * Runs the self-test against a fake volume and a fake Apptainer, and compares the returned Outcome
 * with the files left on disk and the command line the fake received. The suite prepares the
 * volume and pulls the image once; SetUp then copies the records into a data directory of the
 * test's own, and run() calls Fastp on that copy. The copies still refer to the shared volume, so
 * run directories of earlier tests stay in the one jobs root, and a test must look for its own
 * directory or compare listings taken before and after. Failures are provoked by environment
 * variables, damaged records, or a PATH that hides or replaces Apptainer.
 */
#include "selftest/selftest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "containers/apptainer.h"
#include "containers/images.h"
#include "jobs/jobs.h"
#include "resources/resources.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/process.h"
#include "testing/apptainer.h"
#include "testing/files.h"

namespace zavik::selftest {
namespace {

using zavik::testing::FakeApptainer;
using zavik::testing::FileMode;
using zavik::testing::ListDir;
using zavik::testing::MakeManifest;
using zavik::testing::MakeTool;
using zavik::testing::ReadFileOrEmpty;
using zavik::testing::ScopedEnv;
using zavik::testing::Storage;
using zavik::testing::WriteFile;

constexpr char kSource[] = "docker://registry.example.org/biocontainers/fastp:0.23.4--h5f740d0_0";

// A record that does not decode fails the test here but does not stop it: the caller still gets a
// Result and goes on to its own comparison.
Result readRecord(const std::string& dir) {
  Result r;
  auto decoded = DecodeRecord(ReadFileOrEmpty(sys::JoinPath(dir, "zavik-job.json")), r);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return r;
}

// The exact text pins the order of the keys as well as their presence, and shows that a zero time
// is written as year 1 instead of being left out.
TEST(ResultTest, EveryKeyIsAlwaysWritten) {
  EXPECT_EQ(EncodeCompact(ToJson(Result{})),
            "{\"tool\":\"\",\"status\":\"\",\"started_at\":\"0001-01-01T00:00:00Z\","
            "\"finished_at\":\"0001-01-01T00:00:00Z\",\"threads\":0,\"work_dir\":\"\","
            "\"image\":\"\",\"image_sha256\":\"\",\"output_fastq\":\"\",\"json_report\":\"\","
            "\"html_report\":\"\",\"log\":\"\"}\n");

  // The values are positional and follow the field order of Result, so a field added in the middle
  // of the struct shifts them. The round trip compares the times too, so they must survive the
  // JSON text without losing precision.
  Result full{"fastp", "passed", Now(), Now(), 2, "/j/s", "/c/i.sif", "ab12", "/j/s/output.fastq",
              "/j/s/fastp.json", "/j/s/fastp.html", "/j/s/fastp.log"};
  Result back;
  ASSERT_TRUE(DecodeRecord(EncodeIndented(ToJson(full)), back));
  EXPECT_EQ(back, full);

  // A value of the wrong type must fail the decoding and leave the target at its defaults.
  Result bad;
  auto decoded = DecodeRecord("{\"threads\": \"two\"}", bad);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(bad, Result{});
}

// One fake volume with the "containers", "cache" and "jobs" roles and one
// pulled image, shared by every test of the suite. Each test gets its own
// data directory holding copies of the role and image records,
// so it may break them without disturbing the others.
class SelfTestTest : public ::testing::Test {
 protected:
  struct Shared {
    Storage storage;
    FakeApptainer apptainer;
    containers::ImageRecord image;
    std::string jobsRoot;
    std::string error;  // why the shared storage could not be prepared
  };

  // A failure here fails every test of the suite in SetUp (none is skipped).
  static void SetUpTestSuite() {
    // Allocated before the first check, because SetUp reads shared_->error even when the
    // preparation stopped early.
    shared_ = new Shared;
    if (!shared_->storage.ok()) {
      shared_->error = "no storage";
      return;
    }
    shared_->jobsRoot = shared_->storage.MountPoint() + "/jobs";
    if (auto made = sys::MkdirAll(shared_->jobsRoot); !made) {
      shared_->error = made.error().message();
      return;
    }
    const sys::Env env = shared_->storage.Env();
    auto saved = storage::SaveRole(shared_->storage.DataDir(), "jobs", shared_->jobsRoot, env);
    if (!saved) {
      shared_->error = "save jobs role: " + saved.error().message();
      return;
    }
    // Pulls refuse a disabled tool; the self-test does not ask.
    tools::Manifest enabled = manifest();
    // Index 1 is the place of fastp in manifest(); if the order there changes, this enables the
    // wrong tool. Only this copy is changed, so the tests themselves run with fastp disabled.
    enabled.Tools[1].Enabled = true;
    auto pulled = containers::Pull({}, shared_->storage.DataDir(), enabled, "fastp", env);
    if (!pulled) {
      shared_->error = "pull: " + pulled.error().message();
      return;
    }
    // Kept so that tests can compare the image path and digest in a result with what the pull
    // recorded.
    shared_->image = *pulled;
  }
  // Deleting the object runs the destructors of the fake volume and the fake Apptainer. The
  // pointer is cleared so that a repeated run of the suite starts from a new object.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // A failed ASSERT here keeps the test body from running. RefusalsBeforeTheRunCreateNothing also
  // calls this directly to undo its damage; it rewrites just the two record files, so a policy
  // file has to be removed separately.
  void SetUp() override {
    ASSERT_TRUE(shared_->error.empty()) << shared_->error;
    for (const char* file : {storage::kRolesFile, containers::kRecordsFile}) {
      WriteFile(data_.Sub(file), ReadFileOrEmpty(sys::JoinPath(shared_->storage.DataDir(), file)));
    }
  }

  // fastp is disabled here on purpose: a passing run then shows that the self-test does not
  // consult the flag.
  static tools::Manifest manifest() {
    return MakeManifest({MakeTool("other", "docker://x/y:1"),
                         MakeTool("fastp", kSource, "0.23.4", /*enabled=*/false)});
  }
  const std::string& dataDir() const { return data_.path(); }
  const std::string& jobsRoot() const { return shared_->jobsRoot; }
  const FakeApptainer& apptainer() const { return shared_->apptainer; }
  std::string cacheDir() const { return shared_->storage.CacheDir(); }

  // The environment every operation runs in: its storage checks see the
  // shared volume.
  sys::Env env() const { return shared_->storage.Env(); }
  // A default stop token has no stop source behind it, so a run without an argument cannot be
  // cancelled.
  Outcome run(std::stop_token stop = {}) { return Fastp(stop, dataDir(), manifest(), env()); }

  static Shared* shared_;
  zavik::testing::TempDir data_{"selftest-data"};
};

SelfTestTest::Shared* SelfTestTest::shared_ = nullptr;

// The one run of the real fastp (through the stand-in's sandbox).
TEST_F(SelfTestTest, PassingRunLeavesItsRecordForTheListing) {
  // Both variables are cleared first, so that the checks for their absence below do not depend on
  // the shell that started the tests.
  ScopedEnv noOMP("OMP_NUM_THREADS", std::nullopt);
  ScopedEnv noBLAS("OPENBLAS_NUM_THREADS", std::nullopt);
  Outcome out = run();
  ASSERT_TRUE(out.Passed()) << out.error->message();
  const Result& r = out.result;
  // The path can be rebuilt from the result because one clock reading both names the directory and
  // becomes StartedAt.
  const std::string dir = jobsRoot() + "/selftest-fastp-" + FormatIDStamp(r.StartedAt);

  EXPECT_EQ(r.Tool, "fastp");
  EXPECT_EQ(r.Status, "passed");
  EXPECT_LE(r.StartedAt, r.FinishedAt);
  EXPECT_EQ(r.Threads, 2);
  EXPECT_EQ(r.WorkDir, dir);
  EXPECT_EQ(r.Image, shared_->image.Path);
  EXPECT_EQ(r.ImageSHA256, shared_->image.SHA256);
  EXPECT_EQ(r.OutputFASTQ, dir + "/output.fastq");
  EXPECT_EQ(r.JSONReport, dir + "/fastp.json");
  EXPECT_EQ(r.HTMLReport, dir + "/fastp.html");
  EXPECT_EQ(r.Log, dir + "/fastp.log");

  // The whole argument list is compared, order included. The thread count is 2 because the fresh
  // data directory has no policy, and the network arguments reflect that the self-test asks for no
  // host network.
  EXPECT_EQ(apptainer().Argv(),
            (std::vector<std::string>{"exec", "--contain", "--cleanenv", "--no-eval", "--net",
                                      "--network", "none", "--bind",
                                      dir + ":/work", shared_->image.Path, "fastp", "--in1",
                                      "/work/input.fastq", "--out1", "/work/output.fastq",
                                      "--thread", "2", "--json", "/work/fastp.json", "--html",
                                      "/work/fastp.html"}));
  // This local hides the fixture's env() for the rest of the test, which is why the listing below
  // calls SelfTestTest::env().
  auto env = apptainer().Env();
  EXPECT_EQ(env["APPTAINER_CACHEDIR"], cacheDir() + "/apptainer");
  EXPECT_EQ(env["APPTAINER_TMPDIR"], cacheDir() + "/tmp");
  EXPECT_FALSE(env.contains("OMP_NUM_THREADS"));
  EXPECT_FALSE(env.contains("OPENBLAS_NUM_THREADS"));

  EXPECT_EQ(FileMode(dir), 0750u);
  EXPECT_EQ(ReadFileOrEmpty(dir + "/input.fastq"), kInputFASTQ);
  EXPECT_EQ(kInputFASTQ.size(), 164u);
  // The exact listing also shows that the atomic writes leave no temporary files behind.
  EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"fastp.html", "fastp.json", "fastp.log",
                                                    "input.fastq", "output.fastq",
                                                    "zavik-job.json"}));
  EXPECT_NE(ReadFileOrEmpty(r.OutputFASTQ).find("@zavik_read_1"), std::string::npos);
  EXPECT_TRUE(ParseJson(ReadFileOrEmpty(r.JSONReport)));
  EXPECT_NE(ReadFileOrEmpty(r.Log).find("fastp"), std::string::npos);  // fastp's own summary
  // These three are written by the self-test itself; the other files are created by the program in
  // the container, so their modes are not checked.
  for (const char* file : {"input.fastq", "fastp.log", "zavik-job.json"}) {
    EXPECT_EQ(FileMode(dir + "/" + file), 0640u) << file;
  }
  EXPECT_EQ(ReadFileOrEmpty(dir + "/zavik-job.json"), EncodeIndented(ToJson(r)));

  auto listed = jobs::List(dataDir(), SelfTestTest::env());
  ASSERT_TRUE(listed) << listed.error().message();
  // Searched by path, since the shared jobs root may also hold directories of other tests.
  auto job = std::find_if(listed->begin(), listed->end(),
                          [&](const jobs::Job& j) { return j.Path == dir; });
  ASSERT_NE(job, listed->end());
  EXPECT_EQ(job->ID, "selftest-fastp-" + FormatIDStamp(r.StartedAt));
  EXPECT_EQ(job->Status, "passed");
  EXPECT_EQ(job->Tool, "fastp");
  EXPECT_EQ(job->Threads, 2);
  EXPECT_EQ(job->CreatedAt.utc, r.StartedAt);
}

TEST_F(SelfTestTest, ThreadsFollowThePolicy) {
  ScopedEnv fail("ZAVIK_STANDIN_FAIL_EXEC", "1");  // stops before fastp: fast
  auto policy = [](bool configured, int64_t threads) {
    resources::Policy p;
    p.Configured = configured;
    p.CPUThreads = threads;
    return std::optional<resources::Policy>(p);
  };
  // A policy of nullopt means that no policy file exists, which differs from a file whose policy
  // is not configured.
  struct Case {
    std::string name;
    std::optional<resources::Policy> policy;
    int want;
  };
  // One thread needs both a configured policy and a count of exactly 1; a larger count is not
  // passed on. So (true, 8) gives 2, (true, 1) gives 1, (false, 1) gives 2 and (true, 0) gives 2.
  const std::vector<Case> cases = {
      {"no policy file", std::nullopt, 2},
      {"8 threads", policy(true, 8), 2},
      {"exactly 1 thread", policy(true, 1), 1},
      {"1 thread, not configured", policy(false, 1), 2},
      {"threads not stated", policy(true, 0), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(resources::Path(dataDir()).c_str());
    // The policy of the previous case was removed just above, so a case without one really runs
    // without the file.
    if (c.policy) {
      ASSERT_TRUE(resources::Save(dataDir(), *c.policy));
    }
    // The run fails, but that is enough here: the thread count is put into the result before the
    // verdict, and the fake has recorded its arguments by then.
    Outcome out = run();
    EXPECT_EQ(out.result.Threads, c.want);
    auto argv = apptainer().Argv();
    auto flag = std::find(argv.begin(), argv.end(), "--thread");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(*(flag + 1), std::to_string(c.want));
  }
}

// Refusals before Apptainer: an empty result, and nothing created or run.
TEST_F(SelfTestTest, RefusalsBeforeTheRunCreateNothing) {
  auto editRecords = [&](const std::function<void(Json&)>& edit) {
    const std::string path = data_.Sub(containers::kRecordsFile);
    Json j = *ParseJson(ReadFileOrEmpty(path));
    edit(j);
    WriteFile(path, EncodeIndented(j));
  };
  // Gives the role a filesystem UUID that differs from the mounted volume's, so its status is no
  // longer usable while the JSON stays well formed.
  auto breakRole = [&](const std::string& role) {
    const std::string path = data_.Sub(storage::kRolesFile);
    Json j = *ParseJson(ReadFileOrEmpty(path));
    j[role]["fs_uuid"] = "00000000-0000-4000-8000-000000000000";
    WriteFile(path, EncodeIndented(j));
  };
  // The expected reason is taken from the storage code itself, so these cases pin the prefix added
  // to it and not its wording. If the statuses cannot be read, the bracketed text makes the
  // comparison fail with the cause visible.
  auto roleReason = [&](const std::string& role) {
    auto roles = storage::RoleStatuses(dataDir(), env());
    return roles ? roles->at(role).Reason : "<" + roles.error().message() + ">";
  };
  // The member named manifest hides the fixture's function, hence the qualified call in its
  // default; only the first case overrides it.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<std::string()> want;  // the error, known after setup
    tools::Manifest manifest = SelfTestTest::manifest();
  };
  // The cases follow the order of the checks in setUp: image, roles, jobs, cache, policy. Each
  // damages one thing, so the earlier checks still pass and the intended one answers. The manifest
  // with "FASTP" shows that tool names are matched by case.
  const std::vector<Case> cases = {
      {"no fastp in the manifest", [] {}, [] { return std::string("unknown tool \"fastp\""); },
       MakeManifest({MakeTool("FASTP", kSource)})},
      {"image never pulled", [&] { ::unlink(data_.Sub(containers::kRecordsFile).c_str()); },
       [] { return std::string("container for fastp is not verified: container is not cached"); }},
      {"image digest differs",
       [&] { editRecords([](Json& j) { j["fastp"]["sha256"] = std::string(64, '0'); }); },
       [] {
         return std::string("container for fastp is not verified: cached image checksum mismatch");
       }},
      {"roles unreadable", [&] { WriteFile(data_.Sub(storage::kRolesFile), "{\"jobs\": 1"); },
       [&] { return storage::RoleStatuses(dataDir(), env()).error().message(); }},
      {"jobs storage on another filesystem", [&] { breakRole("jobs"); },
       [&] { return "jobs storage is not ready/verified: " + roleReason("jobs"); }},
      {"cache storage on another filesystem", [&] { breakRole("cache"); },
       [&] { return "cache storage is not ready/verified: " + roleReason("cache"); }},
      {"policy unreadable", [&] { WriteFile(resources::Path(dataDir()), "{\"configured\": 1}"); },
       [&] { return resources::Load(dataDir()).error().message(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh copies of the records
    ::unlink(resources::Path(dataDir()).c_str());
    c.setup();
    const std::string want = c.want();
    // Both snapshots are taken after the damage is done and the expected text is worked out, so
    // any difference comes from Fastp alone.
    const auto before = ListDir(jobsRoot());
    const int calls = apptainer().Calls();

    Outcome out = Fastp({}, dataDir(), c.manifest, env());
    ASSERT_FALSE(out.Passed());
    EXPECT_EQ(out.error->message(), want);
    EXPECT_EQ(out.result, Result{});
    EXPECT_EQ(ListDir(jobsRoot()), before);
    EXPECT_EQ(apptainer().Calls(), calls);
  }
}

// Apptainer is looked up last in prepareDir, after the directory and the input are written. The
// run therefore leaves one new directory holding just the input, while the result stays empty and
// no record is written.
TEST_F(SelfTestTest, MissingApptainerKeepsTheInput) {
  // Storage verification still finds its programs; Apptainer is not there.
  zavik::testing::TempDir bin("selftest-bin");
  // The programs must be looked up and linked while the real PATH is still in force, before it is
  // replaced below.
  for (const char* program : {"findmnt", "lsblk"}) {
    auto found = sys::LookPath(program);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(::symlink(found->c_str(), bin.Sub(program).c_str()), 0) << program;
  }
  ScopedEnv path("PATH", bin.path());
  const auto before = ListDir(jobsRoot());
  Outcome out = run();
  ASSERT_FALSE(out.Passed());
  EXPECT_EQ(out.error->message(), "exec: \"apptainer\": executable file not found in $PATH");
  EXPECT_EQ(out.result, Result{});
  auto after = ListDir(jobsRoot());
  ASSERT_EQ(after.size(), before.size() + 1);
  std::vector<std::string> added;
  // set_difference needs both ranges sorted, so this relies on ListDir returning the names in
  // order.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(HasPrefix(added[0], "selftest-fastp-"));
  EXPECT_EQ(ListDir(jobsRoot() + "/" + added[0]), std::vector<std::string>{"input.fastq"});
}

TEST_F(SelfTestTest, ApptainerFailureIsReportedWithItsOutput) {
  ScopedEnv fail("ZAVIK_STANDIN_FAIL_EXEC", "1");
  Outcome out = run();
  ASSERT_FALSE(out.Passed());
  const Result& r = out.result;
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Tool, "fastp");
  EXPECT_EQ(r.Image, shared_->image.Path);
  EXPECT_NE(r.StartedAt, kZeroTime);
  EXPECT_NE(r.FinishedAt, kZeroTime);
  const std::string log = ReadFileOrEmpty(r.Log);
  EXPECT_NE(log.find("FATAL:"), std::string::npos) << log;
  // The log and the error are made from the same captured output, so trimming the log gives the
  // exact tail of the message.
  EXPECT_EQ(out.error->message(),
            "fastp container self-test failed: exit status 255: " + containers::TrimOutput(log));
  EXPECT_EQ(readRecord(r.WorkDir), r);
  // The output paths are filled in even when the run failed; a path in the result does not mean
  // that the file exists.
  EXPECT_FALSE(sys::Exists(r.OutputFASTQ));
}

TEST_F(SelfTestTest, CancellingKillsApptainer) {
  ScopedEnv slow("ZAVIK_STANDIN_SLEEP", "120");
  // Counted before the canceller starts, so that it can tell this run's call from earlier ones.
  const int calls = apptainer().Calls();
  std::stop_source stop;
  // Waits until the fake has been called, so the stop hits a running process and not the
  // preparation. The wait is bounded at 600 times 50 ms, 30 seconds, after which the stop is
  // requested anyway and the test cannot hang on it. Being declared after the stop source, the
  // thread is joined before the source is destroyed.
  std::jthread canceller([&] {
    for (int i = 0; i < 600 && apptainer().Calls() == calls; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The call is counted as the fake starts; the pause gives it time to get into its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  Outcome out = run(stop.get_token());
  ASSERT_FALSE(out.Passed());
  // Only the start is compared, because the captured output follows it.
  EXPECT_TRUE(HasPrefix(out.error->message(), "fastp container self-test failed: signal: killed"))
      << out.error->message();
  EXPECT_EQ(out.result.Status, "failed");
  EXPECT_EQ(readRecord(out.result.WorkDir).Status, "failed");
  EXPECT_TRUE(sys::Exists(out.result.Log));
}

// Apptainer replaced by a script that writes chosen outputs into the bound
// directory, for every way the outputs can let the test down.
TEST_F(SelfTestTest, OutputsAreChecked) {
  zavik::testing::TempDir bin("selftest-bin");
  const char* oldPath = std::getenv("PATH");
  // The test's directory comes first so that its apptainer is the one found; the old entries stay
  // because the storage checks and the scripts need the system's programs. The new value is built
  // before PATH changes, while oldPath is still valid.
  ScopedEnv path("PATH", bin.path() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
  // Replaces the script for the next case. It finds the bind argument by its ending and strips
  // that, so "/m/jobs/x:/work" gives "/m/jobs/x", and it changes into that directory so the bodies
  // can use plain file names. The image is never opened.
  auto install = [&](const std::string& body) {
    const std::string script = bin.Sub("apptainer");
    WriteFile(script,
               "#!/bin/sh\n"
               "for a; do case \"$a\" in *:/work) dir=\"${a%:/work}\";; esac; done\n"
               "cd \"$dir\" || exit 99\n" +
                   body + "\n");
    ::chmod(script.c_str(), 0755);
  };
  // One minimal read makes output.fastq non-empty, so the cases that start with it are decided by
  // the reports alone.
  const std::string fastq = "printf '@r\\nA\\n+\\nI\\n' > output.fastq; ";
  std::string longOutput = "  \n";
  // Each line has 9 bytes, so the text without its outer white space has 2699. The last 1200 bytes
  // begin at offset 1499, which is 5 bytes into "line0166": the expected message starts with "166"
  // and ends with "line0299". Trimming has to come before cutting, or the trailing blanks would
  // use up part of the 1200 bytes.
  for (int i = 0; i < 300; ++i) longOutput += fmt::format("line{:04d}\n", i);
  longOutput += "\n \n";

  // The record field says whether zavik-job.json must exist afterwards, and log is the exact
  // console output, empty for scripts that print nothing.
  struct Case {
    std::string name;
    std::string script;
    std::string status;
    // The error for the run's directory; empty when the test passes.
    std::function<std::string(const std::string& dir)> want;
    bool record;
    std::string log = "";
  };
  // With nothing written, output.fastq is named because it is checked first. A directory in place
  // of the report counts as missing, whereas 67108865 bytes, one above the limit, is a read error;
  // neither leaves a record. A report that is read but does not parse does leave one, and a bare
  // 42 passes because only valid JSON is asked for.
  const std::vector<Case> cases = {
      {"long output, exit 3", "printf '" + longOutput + "'; exit 3", "failed",
       [&](auto&) {
         return "fastp container self-test failed: exit status 3: " +
                std::string(TrimSpace(longOutput)).substr(TrimSpace(longOutput).size() - 1200);
       },
       true, longOutput},
      {"nothing written", "echo done", "failed",
       [](auto& dir) { return "self-test output missing/empty: " + dir + "/output.fastq"; }, false,
       "done\n"},
      {"empty HTML report", fastq + "echo 1 > fastp.json; : > fastp.html", "failed",
       [](auto& dir) { return "self-test output missing/empty: " + dir + "/fastp.html"; }, false},
      {"JSON report is a directory", fastq + "mkdir fastp.json; echo x > fastp.html", "failed",
       [](auto& dir) { return "self-test output missing/empty: " + dir + "/fastp.json"; }, false},
      {"JSON report too large to read",
       fastq + "truncate -s 67108865 fastp.json; echo x > fastp.html", "failed",
       [](auto& dir) { return "read " + dir + "/fastp.json: file is larger than 67108864 bytes"; },
       false},
      {"JSON report invalid", fastq + "echo '{\"summary\":' > fastp.json; echo x > fastp.html",
       "failed",
       [](auto& dir) {
         // The expected parse error comes from the file this run left behind, so the function can
         // be called only after the run.
         std::string text = ReadFileOrEmpty(dir + "/fastp.json");
         return "fastp JSON report invalid: " + ParseJson(text).error().message();
       },
       true},
      {"any JSON value will do", fastq + "echo 42 > fastp.json; echo x > fastp.html", "passed",
       [](auto&) { return std::string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.script);
    Outcome out = run();
    const Result& r = out.result;
    EXPECT_EQ(r.Status, c.status);
    ASSERT_FALSE(r.WorkDir.empty());
    EXPECT_EQ(out.error ? out.error->message() : "", c.want(r.WorkDir));
    // The log is written before the verdict, so it must be there for failed runs too.
    EXPECT_EQ(ReadFileOrEmpty(r.Log), c.log);
    if (c.record) {
      EXPECT_EQ(readRecord(r.WorkDir), r);
    } else {
      // When an output is missing or unreadable the result says "failed", but that status is not
      // saved in the directory.
      EXPECT_FALSE(sys::Exists(r.WorkDir + "/zavik-job.json"));
    }
  }
}

}  // namespace
}  // namespace zavik::selftest
