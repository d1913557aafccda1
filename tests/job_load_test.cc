// The job engine under load and across failures, through the real
// zavik-server: many submissions at once, a compressed input, cancelling a
// run in progress, the concurrency limit, and a daemon killed mid-run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/processes.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

// Resources of every job here: one thread, 2 GiB (fastp takes about one
// whatever its input), 4 MiB of jobs storage.
constexpr char kJobMemory[] = "2147483648";
constexpr char kJobStorage[] = "4194304";

// A two-read FASTQ whose read names carry tag, so that every input and
// output can be traced back to the submission that sent it.
std::string FastqFor(const std::string& tag) {
  const std::string qual(32, 'I');
  return "@" + tag + "-r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\n" + qual + "\n" + "@" + tag +
         "-r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\n" + qual + "\n";
}

bool Terminal(const std::string& status) {
  return status == "completed" || status == "failed" || status == "cancelled" ||
         status == "rejected";
}

// One node: a loop-mounted filesystem holding the storage roles, the
// Apptainer stand-in first on PATH, a tool manifest, and a daemon with its
// storage, resource policy and fastp image in place. Everything it started or
// mounted is stopped by PID and unmounted when it goes, also after a failure.
class Node {
 public:
  // Brings the node up; failures are reported through gtest assertions.
  void Up(int max_concurrent_jobs, const std::string& standin_sleep) {
    LoopMount::Options options;
    options.size_bytes = 256ull << 20;
    auto fs = LoopMount::Create(options);
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    JobTools tools = WriteJobTools(dir_);
    env_ = {"PATH=" + tools.bin + ":" + std::getenv("PATH")};
    if (!standin_sleep.empty()) env_.push_back("ZAVIK_STANDIN_SLEEP=" + standin_sleep);
    std::string manifest = tools.manifest;
    port_ = FreePort();
    config_ = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, dir_.path() + "/data",
                                     ", \"tools_manifest\": \"" + manifest + "\""));
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    ASSERT_EQ(Request(port_, "PUT", "/v1/storage",
                      "{\"path\": \"" + fs_->MountPoint() + "\"}").status, 200);
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": )" +
                              std::to_string(max_concurrent_jobs) + "}");
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto pull = Request(port_, "POST", "/v1/containers/fastp/pull");
    ASSERT_EQ(pull.status, 200) << pull.body << daemon_->Log();
  }

  // Starts a fresh daemon on the node's configuration and data.
  void StartDaemon() {
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_}, env_);
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }

  ~Node() {
    if (daemon_) daemon_->Stop(SIGTERM);
    // Runs the daemon could not end (after a SIGKILL) would keep the
    // filesystem busy.
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  int port() const { return port_; }
  const std::string& config() const { return config_; }
  Daemon& daemon() { return *daemon_; }
  const std::string& mount() const { return fs_->MountPoint(); }
  std::string JobDir(const std::string& id) const { return mount() + "/jobs/" + id; }

  HttpResponse Submit(const std::string& filename, const std::string& content,
                      const std::string& project) const {
    return Request(port_, "POST", "/v1/jobs/submit/fastp",
                   Multipart({{"threads", "", "1"},
                              {"memory_bytes", "", kJobMemory},
                              {"storage_bytes", "", kJobStorage},
                              {"project_id", "", project},
                              {"input", filename, content}}),
                   "Content-Type: multipart/form-data; boundary=zavikboundary\r\n");
  }
  // Submits and returns the new job's ID, or "" after a reported failure.
  std::string SubmitOk(const std::string& filename, const std::string& content,
                       const std::string& project) const {
    auto res = Submit(filename, content, project);
    EXPECT_EQ(res.status, 202) << res.body;
    return res.status == 202 ? BodyJson(res).value("id", "") : "";
  }
  // The statuses of the jobs published into a project of workspace "local".
  std::map<std::string, std::string> Published(const std::string& project) const {
    std::map<std::string, std::string> out;
    Json refs = BodyJson(Request(port_, "GET", "/v1/workspaces/local/projects/" + project + "/jobs"));
    for (const auto& r : refs) out[r.value("id", "")] = r.value("status", "");
    return out;
  }
  Json Status(const std::string& id) const {
    return BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
  }
  bool WaitStatus(const std::string& id, const std::string& status,
                  std::chrono::milliseconds limit = 120s) const {
    return Eventually([&] { return Status(id).value("status", "") == status; }, limit);
  }
  Json WaitTerminal(const std::string& id, std::chrono::milliseconds limit = 120s) const {
    Json m;
    Eventually(
        [&] {
          m = Status(id);
          return Terminal(m.value("status", ""));
        },
        limit);
    return m;
  }

 private:
  // Declared so that the daemon goes first, then the filesystem, then the
  // directory holding the configuration.
  TempDir dir_;
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> env_;
  std::string config_;
  int port_ = 0;
};

Time ParseTime(const Json& v) {
  auto t = ParseRFC3339(v.is_string() ? v.get<std::string>() : "");
  EXPECT_TRUE(t) << v.dump();
  return t ? *t : kZeroTime;
}

// A node whose runs go straight through, two at a time.
class JobLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new Node();
    node_->Up(2, "");
    ready_ = !HasFailure();
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the node did not come up"; }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  static Node* node_;
  static bool ready_;
};
Node* JobLoadTest::node_;
bool JobLoadTest::ready_;

TEST_F(JobLoadTest, ConcurrentSubmissionsAllRunWithTheirOwnInputs) {
  constexpr int kJobs = 50;
  std::vector<std::string> names(kJobs), contents(kJobs), ids(kJobs);
  std::vector<HttpResponse> answers(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "sample-%02d", i);
    names[i] = std::string(tag) + ".fastq";
    contents[i] = FastqFor(tag);
  }
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kJobs; ++i) {
      clients.emplace_back([&, i] { answers[i] = node_->Submit(names[i], contents[i], "load"); });
    }
  }
  std::set<std::string> distinct;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(answers[i].status, 202) << i << " " << answers[i].body;
    Json m = BodyJson(answers[i]);
    ids[i] = m.value("id", "");
    EXPECT_EQ(m["original_input"], names[i]);
    distinct.insert(ids[i]);
  }
  ASSERT_EQ(distinct.size(), size_t{kJobs});

  // Two runs at a time of a few seconds each: allow a generous while.
  std::map<std::string, std::string> status;
  bool done = Eventually(
      [&] {
        Json list = BodyJson(Request(node_->port(), "GET", "/v1/jobs"));
        status.clear();
        for (const auto& j : list) status[j.value("id", "")] = j.value("status", "");
        for (const auto& id : ids) {
          if (!Terminal(status[id])) return false;
        }
        return true;
      },
      12min);
  ASSERT_TRUE(done) << node_->daemon().Log();

  for (int i = 0; i < kJobs; ++i) {
    SCOPED_TRACE(names[i] + " " + ids[i]);
    Json job = BodyJson(Request(node_->port(), "GET", "/v1/jobs/" + ids[i]));
    EXPECT_EQ(job["status"], "completed") << job["metadata"].dump();
    EXPECT_EQ(job["metadata"]["original_input"], names[i]);
    EXPECT_EQ(job["metadata"]["exit_code"], 0);
    bool listed = false;
    for (const auto& f : job["files"]) {
      if (f["name"] == "input.fastq") {
        listed = true;
        EXPECT_EQ(f["size_bytes"], contents[i].size());
      }
    }
    EXPECT_TRUE(listed) << job.dump();
    std::string dir = node_->JobDir(ids[i]);
    EXPECT_EQ(ReadFileOrEmpty(dir + "/input.fastq"), contents[i]);
    // fastp read this job's input and no other: every read it kept is ours.
    std::string out = ReadFileOrEmpty(dir + "/output.fastq");
    std::string tag = names[i].substr(0, names[i].size() - 6);
    EXPECT_NE(out.find("@" + tag + "-r1"), std::string::npos) << out;
    EXPECT_EQ(out.find("@sample-"), out.find("@" + tag));
    size_t reads = 0;
    for (size_t p = out.find("@sample-"); p != std::string::npos; p = out.find("@sample-", p + 1)) {
      EXPECT_EQ(out.compare(p, tag.size() + 1, "@" + tag), 0) << out;
      ++reads;
    }
    EXPECT_GE(reads, 1u);
  }

  // Every job was published into its project; a job's end reaches the
  // project just after its record.
  std::map<std::string, std::string> published;
  Eventually(
      [&] {
        published = node_->Published("load");
        return std::all_of(ids.begin(), ids.end(),
                           [&](const std::string& id) { return published[id] == "completed"; });
      },
      10s);
  EXPECT_EQ(published.size(), size_t{kJobs});
  for (const auto& id : ids) EXPECT_EQ(published[id], "completed") << id;
}

TEST_F(JobLoadTest, CompressedInputStaysCompressed) {
  std::string plain = FastqFor("gz-sample");
  TempDir tmp;
  auto gz = RunProgram({"gzip", "-c", tmp.Write("reads.fastq", plain)});
  ASSERT_EQ(gz.exit_code, 0) << gz.err;
  ASSERT_TRUE(gz.out.starts_with("\x1f\x8b"));

  std::string id = node_->SubmitOk("Reads.FQ.GZ", gz.out, "gz");
  ASSERT_FALSE(id.empty());
  Json done = node_->WaitTerminal(id);
  ASSERT_EQ(done["status"], "completed") << done.dump() << node_->daemon().Log();
  EXPECT_EQ(done["input_file"], "input.fastq.gz");
  EXPECT_EQ(done["output_file"], "output.fastq.gz");
  EXPECT_EQ(done["original_input"], "Reads.FQ.GZ");

  std::string dir = node_->JobDir(id);
  EXPECT_EQ(ReadFileOrEmpty(dir + "/input.fastq.gz"), gz.out);
  EXPECT_FALSE(std::filesystem::exists(dir + "/input.fastq"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/output.fastq"));
  auto out = RunProgram({"gzip", "-dc", dir + "/output.fastq.gz"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("@gz-sample-r1"), std::string::npos) << out.out;
}

// A node whose runs pause a few seconds before fastp starts, one at a time,
// so that a job can be seen running, cancelled or interrupted.
class SlowJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new Node();
    node_->Up(1, "4");
    ready_ = !HasFailure();
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "the node did not come up"; }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // Waits until the job is running and its run has a process.
  static void WaitRunning(const std::string& id) {
    ASSERT_TRUE(node_->WaitStatus(id, "running")) << node_->Status(id).dump();
    ASSERT_TRUE(Eventually([&] { return !ProcessesMentioning(node_->JobDir(id)).empty(); }, 30s))
        << node_->Status(id).dump();
  }
  static Node* node_;
  static bool ready_;
};
Node* SlowJobTest::node_;
bool SlowJobTest::ready_;

TEST_F(SlowJobTest, SecondJobWaitsForTheConcurrencyLimit) {
  // Threads, memory and storage leave room for both; only the limit of one
  // concurrent job holds the second back.
  std::string first = node_->SubmitOk("first.fastq", FastqFor("first"), "slow");
  std::string second = node_->SubmitOk("second.fastq", FastqFor("second"), "slow");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(first));

  // Read the second before the first: while the first has not ended the
  // second cannot have been admitted.
  std::string early;  // the second's status while the first had not ended
  bool first_ended = Eventually(
      [&] {
        std::string s2 = node_->Status(second).value("status", "");
        std::string s1 = node_->Status(first).value("status", "");
        if (!Terminal(s1) && s2 != "queued") early = s2 + " while first was " + s1;
        return Terminal(s1) || !early.empty();
      },
      120s);
  ASSERT_TRUE(early.empty()) << early;
  ASSERT_TRUE(first_ended);
  Json a = node_->Status(first);
  EXPECT_EQ(a["status"], "completed") << a.dump();

  Json b = node_->WaitTerminal(second);
  ASSERT_EQ(b["status"], "completed") << b.dump() << node_->daemon().Log();
  EXPECT_GE(ParseTime(b["started_at"]), ParseTime(a["finished_at"]));
}

TEST_F(SlowJobTest, CancelEndsTheRunningProcess) {
  std::string id = node_->SubmitOk("cancel.fastq", FastqFor("cancel"), "slow");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(id));

  auto res = Request(node_->port(), "POST", "/v1/jobs/" + id + "/cancel");
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = BodyJson(res);
  EXPECT_EQ(answer["id"], id);
  EXPECT_EQ(answer["status"], "running");

  Json m = node_->WaitTerminal(id, 30s);
  EXPECT_EQ(m["status"], "cancelled") << m.dump();
  EXPECT_EQ(m["error"], "cancelled by administrator");
  EXPECT_EQ(m["exit_code"], -1);
  std::vector<pid_t> left;
  Eventually(
      [&] {
        left = ProcessesMentioning(node_->JobDir(id));
        return left.empty();
      },
      10s);
  EXPECT_TRUE(left.empty()) << Describe(left);
}

// A job's processes hold nothing of the daemon's: not its listening socket
// (a daemon killed outright could not bind again while they run) nor its
// connections or files. And a second daemon started on the same
// configuration goes without touching the running job.
TEST_F(SlowJobTest, RunningJobHoldsNoDaemonDescriptorAndASecondDaemonLeavesItAlone) {
  std::string id = node_->SubmitOk("fds.fastq", FastqFor("fds"), "slow");
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(id));

  std::set<std::string> daemon_files;
  for (const auto& [fd, target] : OpenDescriptors(node_->daemon().pid())) {
    // Devices and anonymous inodes are shared by name alone.
    if (fd > 2 && !target.starts_with("/dev/") && !target.starts_with("anon_inode:")) {
      daemon_files.insert(target);
    }
  }
  for (pid_t pid : ProcessesMentioning(node_->JobDir(id))) {
    for (const auto& [fd, target] : OpenDescriptors(pid)) {
      if (fd <= 2) continue;
      EXPECT_FALSE(daemon_files.contains(target))
          << "descriptor " << fd << " (" << target << ") of " << Describe({pid});
    }
  }

  auto second = RunProgram({BinPath("zavik-server"), "-config", node_->config()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("is in use by another zavik-server"), std::string::npos) << second.err;
  Json m = node_->WaitTerminal(id);
  EXPECT_EQ(m["status"], "completed") << m.dump() << node_->daemon().Log();
}

TEST_F(SlowJobTest, RestartFailsTheInterruptedJobAndRequeuesTheWaitingOne) {
  std::string running = node_->SubmitOk("crash.fastq", FastqFor("crash"), "slow");
  std::string waiting = node_->SubmitOk("after.fastq", FastqFor("after"), "slow");
  ASSERT_FALSE(running.empty());
  ASSERT_FALSE(waiting.empty());
  ASSERT_NO_FATAL_FAILURE(WaitRunning(running));
  ASSERT_EQ(node_->Status(waiting)["status"], "queued");

  ASSERT_EQ(node_->daemon().Stop(SIGKILL), 128 + SIGKILL);
  // A daemon killed outright cannot end its runs; they are ended here.
  KillProcessesMentioning(node_->JobDir(running));
  Time restarted = Now();
  ASSERT_NO_FATAL_FAILURE(node_->StartDaemon());

  Json failed = node_->Status(running);
  EXPECT_EQ(failed["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["error"], "daemon restarted during job execution");
  EXPECT_EQ(failed["exit_code"], -1);
  EXPECT_TRUE(failed.contains("finished_at"));

  Json next = node_->WaitTerminal(waiting);
  ASSERT_EQ(next["status"], "completed") << next.dump() << node_->daemon().Log();
  EXPECT_GE(ParseTime(next["started_at"]), restarted);
  // The project follows once the job's end has been published.
  std::map<std::string, std::string> published;
  Eventually(
      [&] {
        published = node_->Published("slow");
        return published[waiting] == "completed";
      },
      10s);
  EXPECT_EQ(published[running], "failed");
  EXPECT_EQ(published[waiting], "completed");
}

}  // namespace
}  // namespace zavik::testing
