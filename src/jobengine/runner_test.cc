// One fastp run of an admitted job, through the Apptainer stand-in.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "jobengine/engine.h"
#include "jobengine/testing/engine_fixture.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "workspace/workspace.h"

namespace zavik::jobengine {
namespace {

using testing::EngineTest;
using testing::fastqReads;
using testing::kGiB;
using testing::kMiB;
using testing::makeRequest;

// text with every occurrence of from replaced by to.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself contains the searched
  // text is not replaced again. The searched text must not be empty: find would match at every
  // position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keeps the order of the artifacts, so the comparisons made with it check the published order as
// well as the names.
std::vector<std::string> names(const std::vector<workspace::Artifact>& artifacts) {
  std::vector<std::string> out;
  for (const auto& a : artifacts) out.push_back(a.Name);
  return out;
}

// Follows one successful job through everything it leaves behind: the record, the refused cancel,
// the exact command line and environment, the published manifest, and the same files after a move
// to another project.
TEST_F(EngineTest, FastpRunCompletesAndPublishesItsOutputs) {
  Engine& engine = start();
  const std::string id = submit(engine, makeRequest(2, kGiB, 64 * kMiB), fastqReads(200));
  ASSERT_FALSE(id.empty());
  Metadata m = waitEnded(id);
  ASSERT_EQ(m.Status, "completed") << m.Error;
  auto cancel = engine.Cancel(id);
  // Cancelling an ended job gives both an error and the unchanged record, so a caller can show how
  // the job really ended.
  ASSERT_TRUE(cancel.error);
  EXPECT_EQ(cancel.error->message(), "job is already in terminal state completed");
  ASSERT_TRUE(cancel.record);
  EXPECT_EQ(cancel.record->Status, "completed");
  Json doc = recordJson(id);
  EXPECT_EQ(doc["exit_code"], 0);
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_TRUE(doc.contains("started_at") && doc.contains("finished_at"));

  const std::string dir = jobDir(id);
  // The whole vector is compared, so an added, dropped or reordered option fails here. The
  // request's 2 threads must arrive as fastp's "--thread 2", and the paths fastp sees lie under
  // /work, where the job directory is bound.
  EXPECT_EQ(apptainer_->Argv(),
            (std::vector<std::string>{"exec", "--contain", "--cleanenv", "--no-eval", "--net",
                                      "--network", "none", "--bind",
                                      dir + ":/work", image_.Path, "fastp", "--in1",
                                      "/work/input.fastq", "--out1", "/work/output.fastq",
                                      "--thread", "2", "--json", "/work/fastp.json", "--html",
                                      "/work/fastp.html"}));
  auto env = apptainer_->Env();
  // The thread count also goes into the variables that numeric libraries read, so code that sizes
  // its own pool stays within the reservation of 2.
  EXPECT_EQ(env["OMP_NUM_THREADS"], "2");
  EXPECT_EQ(env["OPENBLAS_NUM_THREADS"], "2");
  // Apptainer's cache and temporary files belong on the volume of the cache role rather than in
  // their default places.
  EXPECT_EQ(env["APPTAINER_CACHEDIR"], fs_->MountPoint() + "/cache/apptainer");
  EXPECT_EQ(env["APPTAINER_TMPDIR"], fs_->MountPoint() + "/cache/tmp");

  // Published by the time the record says so.
  auto published = workspace::GetJob(dataDir(), "local", "default", id, sys::Env{});
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(published->Status, "completed");
  EXPECT_EQ(names(published->Inputs), std::vector<std::string>{"input.fastq"});
  const std::vector<std::string> outputs = {"output.fastq", "fastp.json", "fastp.html",
                                            "fastp.log"};
  // Four artifacts are expected although the command line names three output files: the job's log
  // is published as an output too.
  EXPECT_EQ(names(published->Outputs), outputs);
  for (const auto& a : published->Outputs) {
    EXPECT_GT(a.SizeBytes, 0) << a.Name;
    // The digest is computed afresh from the file in the job directory, so the manifest must
    // describe the bytes that are really there.
    EXPECT_EQ(a.SHA256, zavik::testing::Sha256sum(dir + "/" + a.Name)) << a.Name;
  }

  // A finished job moves to another project with all its files; the old
  // folder stays.
  auto moved = engine.AttachWorkspace(id, "lab", "rerun");
  ASSERT_FALSE(moved.error) << moved.error->message();
  EXPECT_EQ(status(id).ProjectID, "rerun");
  auto republished = workspace::GetJob(dataDir(), "lab", "rerun", id, sys::Env{});
  ASSERT_TRUE(republished) << republished.error().message();
  EXPECT_EQ(republished->Status, "completed");
  // The project name has changed, but the list of outputs must be the same as before the move, in
  // the same order.
  EXPECT_EQ(names(republished->Outputs), outputs);
  EXPECT_TRUE(workspace::GetJob(dataDir(), "local", "default", id, sys::Env{}));
}

// What goes wrong between submission and the end of the run.
enum class Change {
  kRepull,
  kAlterImage,
  kDropCacheRole,
  kLogIsDirectory,
  kFailExec,
  kDropWorkspaceRole
};

// One row of the table. The exit code and the error are separate expectations: a job can fail with
// exit code 0, as when fastp succeeds but the publication afterwards does not. The log text also
// decides how many Apptainer runs the test expects, one when it is set and none when it is empty.
struct RunFailure {
  std::string name;
  Change change;
  std::string fileName;
  int64_t exitCode;
  std::string error;      // with the job directory written as JOB
  std::string logHas;     // in the log when "apptainer exec" ran; "" when it never did
  // The job's status in its project's manifest; "" when the workspace is
  // gone.
  std::string publishedAs = "failed";
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const RunFailure& c, std::ostream* os) { *os << c.name; }

class RunFailureTest : public EngineTest, public ::testing::WithParamInterface<RunFailure> {
 protected:
  // An ASSERT in here returns from this helper only; the test that called it records the failure
  // and carries on.
  void apply(Change change, const std::string& id) {
    switch (change) {
      case Change::kRepull:
        pullFastp("0.23.5");  // a new image file beside the pinned one
        break;
      case Change::kAlterImage: {
        // Opening for both reading and writing keeps the file's contents; opening for writing
        // alone would truncate it. Only the byte at offset 100 is overwritten, which is enough to
        // change the checksum.
        std::fstream image(image_.Path, std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(100);
        image.put('\x7f');
        break;
      }
      case Change::kDropCacheRole:
        ASSERT_TRUE(storage::ClearRole(dataDir(), "cache"));
        break;
      case Change::kLogIsDirectory:
        // A directory now stands where the runner would open the log file, so the open fails
        // before fastp is started.
        ASSERT_TRUE(sys::MkdirAll(jobDir(id) + "/fastp.log"));
        break;
      case Change::kFailExec:
        setEnv("ZAVIK_STANDIN_FAIL_EXEC", "1");
        break;
      case Change::kDropWorkspaceRole:
        ASSERT_TRUE(storage::ClearRole(dataDir(), "workspace"));
        break;
    }
  }
};

// Each case is submitted while nothing runs, then the change is applied, then a daemon is started
// that finds the job queued. This order puts the change between submission and the checks made
// just before the run, with no race against a job thread.
TEST_P(RunFailureTest, JobFailsWithTheRunnersError) {
  const RunFailure& c = GetParam();
  // Submitted by a daemon that stopped before running it; the change happens
  // while nothing runs.
  const std::string id = submit(*offline(), makeRequest(2, kGiB, 64 * kMiB, c.fileName));
  ASSERT_FALSE(id.empty());
  apply(c.change, id);
  // Counted after the submission and the change, because Apptainer may have been called before
  // this point. Only the difference made by the run is checked.
  const int calls = apptainer_->Calls();
  start();
  Metadata m = waitEnded(id);
  EXPECT_EQ(m.Status, "failed");
  if (!c.publishedAs.empty()) {
    EXPECT_EQ(publishedStatus(m), c.publishedAs);
  }
  EXPECT_EQ(m.ExitCode, c.exitCode);
  // The job directory differs from run to run, so it is replaced by JOB before the comparison with
  // the fixed text of the table.
  EXPECT_EQ(replaceAll(m.Error, jobDir(id), "JOB"), c.error);
  EXPECT_EQ(apptainer_->Calls(), calls + (c.logHas.empty() ? 0 : 1));
  if (!c.logHas.empty()) {
    auto argv = apptainer_->Argv();
    // Needed before the slice below: it reads the elements 11 to 14, which exist only when there
    // are at least 15.
    ASSERT_GE(argv.size(), 15u);
    // Counting from "exec" at 0, the image is element 9 and "fastp" element 10, so the input and
    // output options start at 11. They must follow the names in the record, which for the
    // compressed case differ from those of a plain input.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 11, argv.begin() + 15),
              (std::vector<std::string>{"--in1", "/work/" + m.InputFile, "--out1",
                                        "/work/" + m.OutputFile}));
    auto log = sys::ReadFile(jobDir(id) + "/fastp.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(c.logHas), std::string::npos) << *log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailureTest,
    ::testing::Values(
        RunFailure{"ImagePulledAgain", Change::kRepull, "reads.fastq", -1,
                   "container identity changed after job submission", ""},
        RunFailure{"ImageAltered", Change::kAlterImage, "reads.fastq", -1,
                   "container for fastp is not verified: cached image checksum mismatch", ""},
        RunFailure{"CacheStorageGone", Change::kDropCacheRole, "reads.fastq", -1,
                   "cache storage is not ready/verified: role directory does not exist", ""},
        // Not a regular file: no publication after submission succeeds.
        RunFailure{"LogIsADirectory", Change::kLogIsDirectory, "reads.fastq", -1,
                   "open JOB/fastp.log: is a directory", "", "queued"},
        RunFailure{"CompressedJobApptainerFails", Change::kFailExec, "reads.fq.gz", 255,
                   "fastp exited with code 255: exit status 255", "FATAL"},
        // fastp succeeds (a real run), but its end cannot be published.
        RunFailure{"PublicationFails", Change::kDropWorkspaceRole, "reads.fastq", 0,
                   "workspace publish failed: workspace storage is not ready/verified: "
                   "role directory does not exist",
                   "time used", ""}),
    [](const ::testing::TestParamInfo<RunFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace zavik::jobengine
