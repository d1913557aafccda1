// Jobs handed to a Slurm cluster by the real zavik-server: a private
// single-node cluster (its own munged, slurmctld and slurmd), the daemon
// configured with the Slurm executor, loop-mounted roles at the same paths
// for both, and the Apptainer stand-in on the PATH that sbatch passes to
// the job. Covered: a real fastp run ending as a local one does, cancel of
// a job Slurm holds pending and of one it runs, a job over its memory, a
// kill -9 of the daemon and a controller outage while a job is in Slurm,
// and a job that writes another Slurm job's ID into its directory.
// They need root; elsewhere they are skipped.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "metrics/testing/parse.h"
#include "sys/file.h"
#include "sys/link.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/processes.h"
#include "testing/raw_http.h"
#include "testing/slurm_cluster.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

// fastp takes about a gigabyte whatever its input.
constexpr uint64_t kFastpMemory = 2ull << 30;

// "apptainer" on PATH: the stand-in, which runs the real fastp; while the
// file "hold" exists a run first waits for the file "release".
constexpr char kApptainer[] = R"(#!/bin/sh
dir=$(dirname "$0")/..
if [ "$1" = exec ] && [ -e "$dir/hold" ]; then
  while [ ! -e "$dir/release" ]; do sleep 0.2; done
fi
exec @STANDIN@ "$@"
)";

class SlurmJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a Slurm cluster and loop mounts";
    auto cluster = SlurmCluster::Start();
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    std::string manifest = WriteJobTools(dir_, kApptainer).manifest;
    env_ = cluster_->Env();
    env_.push_back("PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH"));
    port_ = FreePort();
    config_ = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, dir_.Sub("data"),
                                     ", \"tools_manifest\": \"" + manifest +
                                         "\", \"executor\": {\"kind\": \"slurm\", "
                                         "\"partition\": \"" + cluster_->Partition() + "\"}"));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}")
                  .status,
              200);
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": 2})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    ASSERT_EQ(Request(port_, "POST", "/v1/containers/fastp/pull").status, 200);
    // The storage probe, the first job of every start, has passed: no job
    // of a test's own takes its place on the node.
    ASSERT_TRUE(Eventually([&] {
      return BodyJson(Request(port_, "GET", "/v1/status"))["executor"].value("probe", "") ==
             "passed";
    }, 60s)) << daemon_->Log();
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop(SIGKILL);
    cluster_.reset();
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_}, env_);
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  std::string JobDir(const std::string& id) const { return fs_->MountPoint() + "/jobs/" + id; }
  // Where the batch script of job id leaves its exit status.
  std::string StatusDir(const std::string& id) const {
    return fs_->MountPoint() + "/jobs/.zavik-node/slurm/" + id;
  }
  // The node's own copy of job id's Slurm job ID.
  std::string StoredIDFile(const std::string& id) const {
    return dir_.Sub("data") + "/slurm-jobs/" + id;
  }

  std::string Submit(uint64_t memory, std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = {{"threads", "", "1"},
                                   {"memory_bytes", "", std::to_string(memory)},
                                   {"storage_bytes", "", "4194304"}};
    parts.insert(parts.end(), extra.begin(), extra.end());
    parts.push_back({"input", "reads.fastq", kFastq});
    auto r = PostForm(port_, "/v1/jobs/submit/fastp", parts);
    EXPECT_EQ(r.status, 202) << r.body;
    return BodyJson(r).value("id", "");
  }
  Json Status(const std::string& id) {
    return BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  }
  Json WaitEnd(const std::string& id, std::chrono::milliseconds limit = 90s) {
    Json m;
    Eventually([&] {
      m = Status(id);
      std::string s = m.value("status", "");
      return s == "completed" || s == "failed" || s == "cancelled";
    }, limit);
    return m;
  }
  // The Slurm job ID the daemon stored for job id, once it has one: the
  // copy in its job directory, or the node's own.
  std::string SlurmID(const std::string& id, bool own = false) {
    std::string slurm;
    Eventually([&] {
      slurm = std::string(TrimSpace(
          ReadFileOrEmpty(own ? StoredIDFile(id) : JobDir(id) + "/zavik-slurm-job-id")));
      return !slurm.empty();
    }, 30s);
    return slurm;
  }
  // Waits until Slurm shows the job in state; false on time-out.
  bool WaitSlurmState(const std::string& slurmID, const std::string& state) {
    return Eventually([&] { return cluster_->JobState(slurmID) == state; }, 60s);
  }
  // True when squeue lists the job among those pending or running.
  bool Queued(const std::string& slurmID) {
    auto r = cluster_->Run({"squeue", "--noheader", "--jobs=" + slurmID, "--format=%i"});
    return !TrimSpace(r.out).empty();
  }
  // Holds every run until Release.
  void Hold() { dir_.Write("hold", ""); }
  void Release() { dir_.Write("release", ""); }
  metrics::testing::Exposition Metrics() {
    auto parsed = metrics::testing::Parse(Request(port_, "GET", "/metrics").body);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : metrics::testing::Exposition{};
  }

  TempDir dir_{"slurm-jobs"};
  std::unique_ptr<SlurmCluster> cluster_;
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> env_;
  std::string config_;
  int port_ = 0;
};

// The same record, files and workspace manifest as a job run on the node
// itself; the Slurm job ID is listed beside the job's files. What the node
// kept of the job while it was in Slurm is gone with its end.
TEST_F(SlurmJobsTest, FastpCompletesThroughSlurmAsItWouldLocally) {
  std::string id = Submit(kFastpMemory, {{"workspace_id", "", "lab"}, {"project_id", "", "run1"}});
  Json done = WaitEnd(id);
  ASSERT_EQ(done["status"], "completed") << done.dump() << daemon_->Log();
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_FALSE(done.contains("error"));
  EXPECT_TRUE(done.contains("started_at"));
  EXPECT_TRUE(done.contains("finished_at"));
  EXPECT_EQ(done["resources"]["memory_bytes"], kFastpMemory);

  std::string slurmID = SlurmID(id);
  EXPECT_EQ(cluster_->JobState(slurmID), "COMPLETED");
  auto job = BodyJson(Request(port_, "GET", "/v1/jobs/" + id));
  std::vector<std::string> files;
  for (auto& f : job["files"]) files.push_back(f["name"]);
  EXPECT_EQ(files, (std::vector<std::string>{"fastp.html", "fastp.json", "fastp.log",
                                             "input.fastq", "output.fastq", "zavik-job.json",
                                             "zavik-slurm-job-id"}));
  EXPECT_FALSE(sys::Exists(StatusDir(id)));
  EXPECT_FALSE(sys::Exists(StoredIDFile(id)));
  // Slurm, not the node, knows what the job used.
  auto usage = Request(port_, "GET", "/v1/jobs/" + id + "/usage");
  EXPECT_EQ(usage.status, 404);
  EXPECT_EQ(BodyJson(usage)["error"], "no usage recorded for job " + id +
                                          ": it ran in Slurm, whose accounting (sacct) keeps "
                                          "what it used");
  // fastp's report of its run went to the job's log.
  auto log = Request(port_, "GET", "/v1/jobs/" + id + "/logs");
  EXPECT_NE(log.body.find("Read1 before filtering"), std::string::npos) << log.body;

  Json manifest = BodyJson(Request(port_, "GET", "/v1/workspaces/lab/projects/run1/jobs/" + id));
  EXPECT_EQ(manifest["status"], "completed") << manifest.dump();
  std::set<std::string> outputs, inputs;
  for (auto& a : manifest["outputs"]) {
    outputs.insert(a["name"].get<std::string>());
    EXPECT_GT(a["size_bytes"].get<int64_t>(), 0) << a.dump();
  }
  for (auto& a : manifest["inputs"]) inputs.insert(a["name"].get<std::string>());
  EXPECT_EQ(outputs,
            (std::set<std::string>{"fastp.html", "fastp.json", "fastp.log", "output.fastq"}));
  EXPECT_EQ(inputs, (std::set<std::string>{"input.fastq"}));

  auto m = Metrics();
  EXPECT_EQ(m.at("zavik_slurm_controller_reachable"), 1);
  EXPECT_EQ(m.at("zavik_slurm_jobs_watched"), 0);
  EXPECT_EQ(m.at("zavik_slurm_queries_failed_total"), 0);
  EXPECT_EQ(m.at("zavik_jobs_finished_total{status=\"completed\"}"), 1);
  // Slurm, not the node, holds jobs to their reservations.
  EXPECT_EQ(m.types.count("zavik_job_limits_enforced"), 0u);
}

// A job Slurm holds pending behind one that takes the whole node, and a
// job it runs: both end "cancelled" and are gone from Slurm's queue.
TEST_F(SlurmJobsTest, CancelEndsPendingAndRunningJobsInSlurm) {
  auto blocker = cluster_->Run(
      {"sbatch", "--parsable", "--exclusive", "--output=/dev/null", "--wrap", "sleep 300"});
  ASSERT_EQ(blocker.exit_code, 0) << blocker.err;
  std::string blockerID(TrimSpace(blocker.out));
  ASSERT_TRUE(WaitSlurmState(blockerID, "RUNNING")) << cluster_->LogTails();

  std::string pending = Submit(kFastpMemory);
  std::string pendingSlurm = SlurmID(pending);
  ASSERT_FALSE(pendingSlurm.empty()) << daemon_->Log();
  ASSERT_TRUE(WaitSlurmState(pendingSlurm, "PENDING"));
  // The node has admitted the job; Slurm has not started it.
  EXPECT_EQ(Status(pending)["status"], "running");
  auto cancel = Request(port_, "POST", "/v1/jobs/" + pending + "/cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(BodyJson(cancel)["id"], pending);
  Json m = WaitEnd(pending);
  EXPECT_EQ(m["status"], "cancelled") << m.dump();
  EXPECT_EQ(m["error"], "cancelled by administrator");
  EXPECT_EQ(cluster_->JobState(pendingSlurm), "CANCELLED");
  EXPECT_FALSE(Queued(pendingSlurm));
  auto again = Request(port_, "POST", "/v1/jobs/" + pending + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(BodyJson(again)["error"], "job is already in terminal state cancelled");

  ASSERT_EQ(cluster_->Run({"scancel", blockerID}).exit_code, 0);
  Hold();
  std::string running = Submit(kFastpMemory);
  std::string runningSlurm = SlurmID(running);
  ASSERT_TRUE(WaitSlurmState(runningSlurm, "RUNNING")) << daemon_->Log();
  ASSERT_TRUE(Eventually([&] { return !ProcessesMentioning(JobDir(running)).empty(); }, 30s));
  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + running + "/cancel").status, 200);
  m = WaitEnd(running);
  EXPECT_EQ(m["status"], "cancelled") << m.dump();
  EXPECT_EQ(m["error"], "cancelled by administrator");
  EXPECT_EQ(cluster_->JobState(runningSlurm), "CANCELLED");
  EXPECT_FALSE(Queued(runningSlurm));
  EXPECT_TRUE(Eventually([&] { return ProcessesMentioning(JobDir(running)).empty(); }, 15s))
      << Describe(ProcessesMentioning(JobDir(running)));

  auto after = Metrics();
  EXPECT_EQ(after.at("zavik_jobs_finished_total{status=\"cancelled\"}"), 2);
  EXPECT_EQ(after.at("zavik_jobs{status=\"running\"}"), 0);
  EXPECT_EQ(after.at("zavik_reserved_cpu_threads"), 0);
  EXPECT_EQ(after.at("zavik_slurm_jobs_watched"), 0);
}

TEST_F(SlurmJobsTest, JobOverItsMemoryFailsAsOutOfMemory) {
  if (!cluster_->EnforcesMemory()) {
    std::printf("memory is not confined here: %s\n", cluster_->ConfinementError().c_str());
    GTEST_SKIP() << "Slurm's cgroup plugins do not work on this machine";
  }
  std::string id = Submit(256ull << 20);
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "failed") << m.dump();
  std::string error = m.value("error", "");
  // As a local run's limit says it, the Slurm job after.
  EXPECT_EQ(error, "out of memory: the job used more than its memory_bytes of 268435456 (slurm job " +
                       SlurmID(id) + ")");
  EXPECT_EQ(cluster_->JobState(SlurmID(id)), "OUT_OF_MEMORY");
}

// The job goes on in Slurm while no daemon runs, whether the daemon was
// stopped or killed; the next start follows it to its end.
TEST_F(SlurmJobsTest, JobOutlivesStopAndKillOfTheDaemon) {
  Hold();
  std::string id = Submit(kFastpMemory);
  std::string slurmID = SlurmID(id);
  ASSERT_TRUE(WaitSlurmState(slurmID, "RUNNING")) << daemon_->Log();
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Log();
  EXPECT_EQ(cluster_->JobState(slurmID), "RUNNING");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Status(id)["status"], "running");
  daemon_->Stop(SIGKILL);
  EXPECT_EQ(cluster_->JobState(slurmID), "RUNNING");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Status(id)["status"], "running");
  Release();
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  EXPECT_EQ(m["exit_code"], 0);
  EXPECT_FALSE(m.contains("error"));
  EXPECT_NE(daemon_->Log().find("following " + id + " again"), std::string::npos)
      << daemon_->Log();
}

// A daemon killed after sbatch took the job and before its Slurm job ID
// was stored: the next start cannot follow the job, so it fails it and
// cancels what Slurm holds under the job's name.
TEST_F(SlurmJobsTest, AJobWithoutItsStoredSlurmIDIsCancelledAtTheNextStart) {
  Hold();
  std::string id = Submit(kFastpMemory);
  std::string slurmID = SlurmID(id);
  ASSERT_TRUE(WaitSlurmState(slurmID, "RUNNING")) << daemon_->Log();
  daemon_->Stop(SIGKILL);
  ASSERT_TRUE(sys::RemoveFile(StoredIDFile(id)));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  Json m = Status(id);
  EXPECT_EQ(m["status"], "failed");
  EXPECT_EQ(m["error"], "daemon restarted during job execution");
  EXPECT_TRUE(Eventually([&] { return cluster_->JobState(slurmID) == "CANCELLED"; }, 30s))
      << cluster_->JobState(slurmID) << daemon_->Log();
  EXPECT_FALSE(Queued(slurmID));
}

// Jobs that write another Slurm job's ID where the node writes theirs, then
// a kill -9 of the daemon: the next start follows and cancels the jobs'
// own Slurm jobs, and the other one, which is not the node's, runs on.
TEST_F(SlurmJobsTest, AJobCannotPointTheNodeAtAnotherSlurmJob) {
  auto other = cluster_->Run({"sbatch", "--parsable", "--job-name=someone-else", "--mem=1M",
                              "--output=/dev/null", "--wrap", "sleep 300"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  std::string otherID(TrimSpace(other.out));
  ASSERT_TRUE(WaitSlurmState(otherID, "RUNNING")) << cluster_->LogTails();

  Hold();
  std::string completes = Submit(kFastpMemory), cancelled = Submit(kFastpMemory);
  std::string completesSlurm = SlurmID(completes, true);
  std::string cancelledSlurm = SlurmID(cancelled, true);
  ASSERT_TRUE(WaitSlurmState(completesSlurm, "RUNNING")) << daemon_->Log();
  ASSERT_FALSE(cancelledSlurm.empty()) << daemon_->Log();
  for (const std::string& id : {completes, cancelled}) {
    // What the job's container could write in its directory.
    ASSERT_TRUE(sys::WriteFileAtomic(JobDir(id) + "/zavik-slurm-job-id", otherID + "\n"));
  }
  daemon_->Stop(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_EQ(Status(completes)["status"], "running");

  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + cancelled + "/cancel").status, 200);
  Json m = WaitEnd(cancelled);
  EXPECT_EQ(m["status"], "cancelled") << m.dump() << daemon_->Log();
  EXPECT_TRUE(Eventually([&] { return cluster_->JobState(cancelledSlurm) == "CANCELLED"; }, 30s))
      << cluster_->JobState(cancelledSlurm);
  Release();
  m = WaitEnd(completes);
  EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  EXPECT_EQ(m["exit_code"], 0);
  EXPECT_EQ(cluster_->JobState(completesSlurm), "COMPLETED");

  EXPECT_EQ(cluster_->JobState(otherID), "RUNNING") << daemon_->Log();
  EXPECT_EQ(Metrics().at("zavik_slurm_jobs_watched"), 0);
}

// Queries fail while slurmctld is away: the job is kept, the outage shows
// in the log and in /metrics, and the job's end, reached meanwhile, is
// found once the controller is back.
TEST_F(SlurmJobsTest, JobSurvivesAControllerOutage) {
  Hold();
  std::string id = Submit(kFastpMemory);
  std::string cancelled = Submit(kFastpMemory);
  std::string slurmID = SlurmID(id), cancelledSlurm = SlurmID(cancelled);
  ASSERT_TRUE(WaitSlurmState(slurmID, "RUNNING")) << daemon_->Log();
  ASSERT_TRUE(WaitSlurmState(cancelledSlurm, "RUNNING")) << daemon_->Log();

  cluster_->StopController();
  ASSERT_TRUE(Eventually([&] { return Metrics().at("zavik_slurm_controller_reachable") == 0; },
                         30s))
      << daemon_->Log();
  // scancel fails too; it is run again once the controller answers.
  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + cancelled + "/cancel").status, 200);
  Release();
  ASSERT_TRUE(Eventually([&] { return sys::Exists(StatusDir(id) + "/zavik-exit-status"); }, 60s));
  // A few more passes that fail.
  std::this_thread::sleep_for(3s);
  auto during = Metrics();
  EXPECT_EQ(during.at("zavik_slurm_controller_reachable"), 0);
  EXPECT_GE(during.at("zavik_slurm_queries_failed_total"), 1);
  EXPECT_EQ(during.at("zavik_slurm_jobs_watched"), 2);
  EXPECT_EQ(Status(id)["status"], "running");
  EXPECT_EQ(Status(cancelled)["status"], "running");
  // The controller comes back only once scancel has failed: scancel tries
  // for a few seconds before it gives up, and a quick machine would
  // otherwise bring the controller back within that time.
  const std::string failedCancel = "job " + cancelled + ": scancel " + cancelledSlurm;
  ASSERT_TRUE(Eventually(
      [&] { return daemon_->Log().find(failedCancel) != std::string::npos; }, 30s))
      << daemon_->Log();

  auto started = cluster_->StartController();
  ASSERT_TRUE(started) << started.error().message();
  Json m = WaitEnd(id);
  EXPECT_EQ(m["status"], "completed") << m.dump() << daemon_->Log();
  EXPECT_EQ(m["exit_code"], 0);
  m = WaitEnd(cancelled);
  EXPECT_EQ(m["status"], "cancelled") << m.dump() << daemon_->Log();
  EXPECT_FALSE(Queued(cancelledSlurm));
  auto after = Metrics();
  EXPECT_EQ(after.at("zavik_slurm_controller_reachable"), 1);
  EXPECT_GE(after.at("zavik_slurm_queries_failed_total"),
            during.at("zavik_slurm_queries_failed_total"));
  std::string log = daemon_->Log();
  EXPECT_NE(log.find("slurm: asking about 2 jobs failed, will ask again"), std::string::npos)
      << log;
  EXPECT_NE(log.find("slurm: answering again after"), std::string::npos) << log;
}

}  // namespace
}  // namespace zavik::testing
