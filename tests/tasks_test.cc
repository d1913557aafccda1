// Tasks on the real zavik-server: one job of several catalog tools, its
// steps run in order in one job directory, through the Apptainer stand-in,
// which runs the host's fastp, bwa and samtools. Covered: trimming,
// indexing, alignment, sorting and indexing of a small BAM in one task,
// run on the node and through a private Slurm cluster; the outputs' digests
// in the record and the workspace; a step's stderr through the logs route;
// a failing step ending the task; refusals at submission and the checks
// made when the task starts. They need root (loop mounts, Slurm); elsewhere
// they are skipped.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sys/file.h"
#include "testing/apptainer.h"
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

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// fastp, bwa and samtools pulled; minimap2 disabled; seqkit never pulled.
// bwa needs 512 MiB at least.
constexpr char kManifest[] = R"({"version": 1, "tools": [
  {"id": "fastp", "name": "fastp", "enabled": true,
   "container": {"image": "docker://registry.example.org/biocontainers/fastp:0.23.4--h5f740d0_0",
                 "version": "0.23.4"}},
  {"id": "bwa", "name": "BWA", "enabled": true,
   "container": {"image": "docker://registry.example.org/biocontainers/bwa:0.7.17--h5bf99c6_8",
                 "version": "0.7.17"},
   "resources": {"minimum": {"memory_bytes": 536870912}}},
  {"id": "samtools", "name": "SAMtools", "enabled": true, "aliases": ["samtools-1.16"],
   "container": {"image": "docker://registry.example.org/biocontainers/samtools:1.16.1--h6899075_1",
                 "version": "1.16.1"}},
  {"id": "minimap2", "name": "minimap2", "enabled": false,
   "container": {"image": "docker://registry.example.org/biocontainers/minimap2:2.24--h7132678_1",
                 "version": "2.24"}},
  {"id": "seqkit", "name": "SeqKit", "enabled": true,
   "container": {"image": "docker://registry.example.org/biocontainers/seqkit:2.3.1--h9ee0642_0",
                 "version": "2.3.1"}}]})";

constexpr char kTrustedOrigin[] = "https://objects.example.org";

// A random reference of n bases as FASTA, and reads of it as FASTQ: count
// reads of len bases from random places, every other one reverse
// complemented. The same every run.
struct Sample {
  std::string fasta;
  std::string fastq;
};
Sample MakeSample(size_t n = 4000, size_t count = 300, size_t len = 100) {
  std::mt19937 random(7);
  const char bases[] = "ACGT";
  std::string ref;
  for (size_t i = 0; i < n; ++i) ref += bases[random() % 4];
  Sample s{.fasta = ">chrT\n"};
  for (size_t i = 0; i < n; i += 60) s.fasta += ref.substr(i, 60) + "\n";
  for (size_t r = 0; r < count; ++r) {
    std::string read = ref.substr(random() % (n - len), len);
    if (r % 2 == 1) {
      std::string rc(read.rbegin(), read.rend());
      for (char& c : rc) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
      read = rc;
    }
    s.fastq += "@read" + std::to_string(r) + "\n" + read + "\n+\n" + std::string(len, 'I') + "\n";
  }
  return s;
}

// A step of the task JSON.
Json Step(const std::string& image, std::vector<std::string> command) {
  return Json{{"image", image}, {"command", command}};
}

// The steps from reads to an indexed BAM, each tool named another way.
Json AlignmentSteps() {
  return Json::array({
      Step("fastp", {"fastp", "-i", "/work/r.fq", "-o", "/work/trimmed.fq", "-j",
                     "/work/fastp.json", "-h", "/work/fastp.html"}),
      Step("registry.example.org/biocontainers/bwa:0.7.17--h5bf99c6_8",
           {"bwa", "index", "/work/ref.fa"}),
      Step("bwa", {"bwa", "mem", "-o", "/work/aln.sam", "/work/ref.fa", "/work/trimmed.fq"}),
      Step("samtools-1.16", {"samtools", "sort", "-o", "/work/aln.bam", "/work/aln.sam"}),
      Step("docker://registry.example.org/biocontainers/samtools:1.16.1--h6899075_1",
           {"samtools", "index", "/work/aln.bam"}),
  });
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    ASSERT_TRUE(sys::MkdirAll(Allowed()));
    WriteJobTools(dir_);
    manifest_ = dir_.Write("tools.json", kManifest);
    std::string extra = ", \"tools_manifest\": \"" + manifest_ +
                        "\", \"allowed_file_directories\": [\"" + Allowed() +
                        "\"], \"trusted_object_storage_origins\": [\"" + kTrustedOrigin + "\"]";
    std::vector<std::string> env = {"PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH")};
    if (cluster_) {
      extra += ", \"executor\": {\"kind\": \"slurm\", \"partition\": \"" +
               cluster_->Partition() + "\"}";
      for (const auto& e : cluster_->Env()) env.push_back(e);
    }
    port_ = FreePort();
    std::string config = dir_.Write("c.json", Daemon::ConfigJson(port_, dir_.Sub("data"), extra));
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config}, env);
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
    auto storage =
        Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}");
    ASSERT_EQ(storage.status, 200) << storage.body;
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 8589934592,)"
                          R"( "storage_bytes": 134217728, "max_concurrent_jobs": 2})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    for (const char* tool : {"fastp", "bwa", "samtools"}) {
      auto pulled = Request(port_, "POST", std::string("/v1/containers/") + tool + "/pull");
      ASSERT_EQ(pulled.status, 200) << tool << ": " << pulled.body;
    }
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop(SIGKILL);
    cluster_.reset();
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  std::string Allowed() const { return dir_.Sub("allowed"); }
  std::string JobDir(const std::string& id) const { return fs_->MountPoint() + "/jobs/" + id; }

  // The task with the reservation every case here uses; fastp takes about
  // a gigabyte whatever its input.
  static Json Task(Json steps, Json inputs = Json::array(), Json outputs = Json::array()) {
    return Json{{"steps", std::move(steps)},
                {"inputs", std::move(inputs)},
                {"outputs", std::move(outputs)},
                {"resources", {{"threads", 1}, {"memory_bytes", 2 * kGiB},
                               {"storage_bytes", 64 * kMiB}}}};
  }
  HttpResponse SubmitJson(const Json& task) {
    return Request(port_, "POST", "/v1/jobs/submit/task", task.dump(),
                   "Content-Type: application/json\r\n");
  }
  // Submits task with the files as its uploads; the new job's ID.
  std::string Submit(const Json& task, const std::vector<FormPart>& uploads = {}) {
    std::vector<FormPart> parts = {{"task", "", task.dump()}};
    parts.insert(parts.end(), uploads.begin(), uploads.end());
    auto r = PostForm(port_, "/v1/jobs/submit/task", parts);
    EXPECT_EQ(r.status, 202) << r.body;
    return BodyJson(r).value("id", "");
  }
  Json Status(const std::string& id) {
    return BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  }
  Json WaitEnd(const std::string& id, std::chrono::milliseconds limit = 60s) {
    Json m;
    Eventually([&] {
      m = Status(id);
      std::string s = m.value("status", "");
      return s == "completed" || s == "failed" || s == "cancelled";
    }, limit);
    return m;
  }
  void Drain(bool on) {
    auto r = Request(port_, "POST", "/v1/node/drain",
                     std::string("{\"draining\": ") + (on ? "true" : "false") + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Runs the alignment task from uploaded reads and reference, and checks
  // what every executor must give: every step ran and exited 0, the BAM is
  // whole, and the record and the workspace name each output with the
  // digest of the file in the job directory. The job's ID.
  std::string RunAlignment() {
    Sample sample = MakeSample();
    Json task = Task(AlignmentSteps(),
                     Json::array({Json{{"path", "/work/r.fq"}, {"upload", "reads"}},
                                  Json{{"path", "/work/ref.fa"}, {"upload", "ref"}}}),
                     Json::array({Json{{"path", "/work/aln.bam"}},
                                  Json{{"path", "/work/aln.bam.bai"}},
                                  Json{{"path", "/work/fastp.json"}}}));
    std::string id = Submit(task, {{"reads", "r.fq", sample.fastq}, {"ref", "ref.fa", sample.fasta}});
    Json m = WaitEnd(id, 90s);
    EXPECT_EQ(m["status"], "completed") << m.dump(2) << daemon_->Log();
    EXPECT_EQ(m["exit_code"], 0);
    EXPECT_EQ(m["tool"], "task");

    const Json& steps = m["task"]["steps"];
    EXPECT_EQ(steps.size(), AlignmentSteps().size()) << m.dump(2);
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(steps[i].value("exit_code", -1), 0) << steps[i].dump();
      std::string started = steps[i].value("started_at", "");
      std::string finished = steps[i].value("finished_at", "");
      EXPECT_FALSE(started.empty()) << steps[i].dump();
      EXPECT_LE(started, finished);
    }
    auto check = RunProgram({"samtools", "quickcheck", "-v", JobDir(id) + "/aln.bam"});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    auto count = RunProgram({"samtools", "view", "-c", "-F", "0x904", JobDir(id) + "/aln.bam"});
    EXPECT_EQ(count.out, "300\n") << count.err;  // every read mapped, once

    const std::map<std::string, std::string> digests = {
        {"aln.bam", Sha256sum(JobDir(id) + "/aln.bam")},
        {"aln.bam.bai", Sha256sum(JobDir(id) + "/aln.bam.bai")},
        {"fastp.json", Sha256sum(JobDir(id) + "/fastp.json")}};
    std::map<std::string, std::string> recorded;
    for (const auto& r : m["task"]["results"]) {
      recorded[r.value("path", "").substr(6)] = r.value("sha256", "");
    }
    EXPECT_EQ(recorded, digests) << m["task"]["results"].dump(2);
    auto published = Request(port_, "GET", "/v1/workspaces/local/projects/default/jobs/" + id);
    EXPECT_EQ(published.status, 200) << published.body;
    Json manifest = BodyJson(published);
    std::map<std::string, std::string> listed;
    for (const auto& a : manifest["outputs"]) {
      std::string name = a.value("name", "");
      if (digests.contains(name)) listed[name] = a.value("sha256", "");
    }
    EXPECT_EQ(listed, digests) << published.body;
    return id;
  }

  TempDir dir_{"tasks"};
  std::unique_ptr<SlurmCluster> cluster_;  // set before SetUp for the Slurm executor
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::string manifest_;
  int port_ = 0;
};

TEST_F(TasksTest, ReadsToAnIndexedBamInOneTask) {
  std::string id = RunAlignment();
  auto log = Request(port_, "GET", "/v1/jobs/" + id + "/logs?step=0&stream=stderr");
  EXPECT_EQ(log.status, 200) << log.body;
  EXPECT_NE(log.body.find("Read1 before filtering"), std::string::npos) << log.body;
  EXPECT_EQ(log.body, ReadFileOrError(JobDir(id) + "/zavik-step-0.stderr"));
}

// The first failing step ends the task unless it may fail; its exit code
// is kept and nothing after it runs.
TEST_F(TasksTest, AFailingStepEndsTheTask) {
  Json failing = Step("samtools", {"samtools", "view", "/work/missing.bam"});
  failing["ignore_error"] = true;
  Json task = Task(Json::array({failing, Step("samtools", {"sh", "-c", "exit 3"}),
                                Step("samtools", {"sh", "-c", "echo ran > /work/ran"})}));
  Json m = WaitEnd(Submit(task));
  EXPECT_EQ(m["status"], "failed") << m.dump(2);
  EXPECT_EQ(m["exit_code"], 3);
  EXPECT_NE(m.value("error", "").find("step 1 (samtools) failed"), std::string::npos)
      << m.value("error", "");
  const Json& steps = m["task"]["steps"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].value("exit_code", 0), 1) << steps[0].dump();
  EXPECT_NE(steps[0].value("stderr_tail", "").find("missing.bam"), std::string::npos)
      << steps[0].dump();
  EXPECT_EQ(steps[1].value("exit_code", 0), 3);
  EXPECT_FALSE(steps[2].contains("exit_code")) << steps[2].dump();
  EXPECT_FALSE(steps[2].contains("started_at")) << steps[2].dump();
  EXPECT_FALSE(sys::Exists(JobDir(m.value("id", "")) + "/ran"));
}

TEST_F(TasksTest, SubmissionsTheNodeCannotRunAreRefused) {
  WriteFile(Allowed() + "/ref.fa", ">a\nACGT\n");
  auto input = [](const std::string& url) {
    return Json::array({Json{{"path", "/work/in"}, {"url", url}}});
  };
  const Json version = Json::array({Step("samtools", {"samtools", "--version"})});
  struct Case {
    std::string name;
    Json task;
    std::string fragment;
  } cases[] = {
      {"image not in the catalog",
       Task(Json::array({Step("docker://registry.example.org/biocontainers/bowtie2:2.5", {"bowtie2"})})),
       "image \"docker://registry.example.org/biocontainers/bowtie2:2.5\" is not in this node's "
       "catalog"},
      {"tool disabled", Task(Json::array({Step("minimap2", {"minimap2"})})),
       "tool minimap2 is disabled in " + manifest_},
      {"image not pulled", Task(Json::array({Step("seqkit", {"seqkit"})})),
       "container for seqkit is not verified: container is not cached: an administrator runs "
       "zavikctl tools pull seqkit"},
      {"file outside the allowed directories", Task(version, input("file:///etc/hostname")),
       "path /etc/hostname is not inside a directory this node allows"},
      {"file beside an allowed directory",
       Task(version, input("file://" + Allowed() + "-other/ref.fa")),
       "is not inside a directory this node allows"},
      {"output escaping /work",
       Task(version, Json::array(), Json::array({Json{{"path", "/work/../etc/x"}}})),
       "outputs[0].path \"/work/../etc/x\" leaves the task's directory"},
      {"untrusted origin", Task(version, input("https://evil.example.org/r.fq")),
       "input URL \"https://evil.example.org/r.fq\" is not from a trusted origin"},
  };
  for (const auto& c : cases) {
    auto r = SubmitJson(c.task);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_NE(BodyJson(r).value("error", "").find(c.fragment), std::string::npos)
        << c.name << ": " << r.body;
  }
  // Reservations, against bwa's minimum and the policy.
  struct Reservation {
    std::string name;
    uint64_t memory;
    std::string fragment;
  } reservations[] = {
      {"below the tool's minimum", 256 * kMiB,
       "memory request of 256 MiB is below bwa's minimum of 512 MiB"},
      {"above the policy", 16 * kGiB, "memory request exceeds shared policy"},
  };
  for (const auto& c : reservations) {
    Json task = Task(Json::array({Step("bwa", {"bwa"})}));
    task["resources"]["memory_bytes"] = c.memory;
    auto r = SubmitJson(task);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_NE(BodyJson(r).value("error", "").find(c.fragment), std::string::npos)
        << c.name << ": " << r.body;
  }
  EXPECT_TRUE(BodyJson(Request(port_, "GET", "/v1/jobs")).empty());
}

// What is checked again when the task starts: a file:// input that is a
// link out of its allowed directory, and an image changed on disk since
// the task was submitted. Neither task runs a step.
TEST_F(TasksTest, InputsAndImagesAreCheckedAgainWhenTheTaskStarts) {
  WriteFile(dir_.Sub("secret/ref.fa"), ">secret\nACGT\n");
  ASSERT_EQ(::symlink(dir_.Sub("secret/ref.fa").c_str(), (Allowed() + "/ref.fa").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(Drain(true));
  std::string linked = Submit(Task(
      Json::array({Step("samtools", {"samtools", "faidx", "/work/ref.fa"})}),
      Json::array({Json{{"path", "/work/ref.fa"}, {"url", "file://" + Allowed() + "/ref.fa"}}})));
  auto answer = PostForm(port_, "/v1/jobs/submit/task",
                         {{"task", "", Task(Json::array({Step("bwa", {"bwa", "index", "/work/ref.fa"})}),
                                            Json::array({Json{{"path", "/work/ref.fa"},
                                                              {"upload", "ref"}}}))
                                           .dump()},
                          {"ref", "ref.fa", ">a\nACGT\n"}});
  ASSERT_EQ(answer.status, 202) << answer.body;
  Json queued = BodyJson(answer);
  std::string image = queued["task"]["steps"][0].value("image_path", "");
  ASSERT_TRUE(sys::Exists(image)) << queued.dump(2);
  std::ofstream(image, std::ios::app) << 'x';
  ASSERT_NO_FATAL_FAILURE(Drain(false));

  Json m = WaitEnd(linked);
  EXPECT_EQ(m["status"], "failed") << m.dump(2);
  EXPECT_NE(m.value("error", "").find("outside"), std::string::npos) << m.value("error", "");
  EXPECT_FALSE(m["task"]["steps"][0].contains("started_at")) << m.dump(2);
  EXPECT_FALSE(sys::Exists(JobDir(linked) + "/ref.fa"));

  m = WaitEnd(queued.value("id", ""));
  EXPECT_EQ(m["status"], "failed") << m.dump(2);
  EXPECT_EQ(m.value("error", ""), "container for bwa is not verified: cached image size changed");
  EXPECT_FALSE(m["task"]["steps"][0].contains("started_at")) << m.dump(2);
}

// The same task through a private Slurm cluster, the node's executor.
class SlurmTasksTest : public TasksTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a Slurm cluster and loop mounts";
    auto cluster = SlurmCluster::Start();
    ASSERT_TRUE(cluster) << cluster.error().message();
    cluster_ = std::move(*cluster);
    ASSERT_NO_FATAL_FAILURE(TasksTest::SetUp());
    // The storage probe, the first job of every start, has passed.
    ASSERT_TRUE(Eventually([&] {
      return BodyJson(Request(port_, "GET", "/v1/status"))["executor"].value("probe", "") ==
             "passed";
    }, 60s)) << daemon_->Log();
  }
};

TEST_F(SlurmTasksTest, ReadsToAnIndexedBamInOneTask) { RunAlignment(); }

}  // namespace
}  // namespace zavik::testing
