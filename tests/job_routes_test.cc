// A fastp job's whole road through the real zavik-server: image pull through
// the Apptainer stand-in, multipart submission, scheduling, the real fastp,
// publication into the workspace, listing, logs and cancellation.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/version.h"
#include "metrics/testing/parse.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/loop_mount.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {


// Drives one zavik-server process over HTTP and through its command line utility, and checks the
// answers against job records, the log and the metrics. SetUpTestSuite mounts a volume, starts the
// daemon, then selects storage, sets the policy and pulls the image, in that order. The tests
// share this daemon, mount and port through static members, so jobs and counters carry over from
// one test to the next. For that reason later tests compare with a count taken beforehand, and
// those that create the file "slow" remove it again. Submit sends a job, WaitDone polls it to its
// end and WaitForLine polls the log.
constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

class JobRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: the role folders need the mount, the
  // daemon needs its config file, and the three requests at the end need a daemon that answers.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // 256ull << 20 is 256 MiB, four times the 64 MiB of storage that the policy below lets jobs
    // reserve.
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    // The raw pointer takes over ownership of the mount; TearDownTestSuite deletes it.
    fs_ = fs->release();
    // These roles get no storage of their own, so they fall back to folders of the same name below
    // the selected path. Such a role is not ready while its folder is missing.
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    // The stand-in sleeps in every command while the file "slow" exists.
    JobTools tools = WriteJobTools(*dir_);
    // The port is chosen before the start because it is written into the daemon's config and used
    // by every later request.
    port_ = FreePort();
    std::string cfg = dir_->Write(
        "c.json", Daemon::ConfigJson(port_, dir_->path() + "/data",
                                     ", \"tools_manifest\": \"" + tools.manifest + "\""));
    daemon_ = new Daemon();
    // Started as systemd starts it, so its log is the journal's form.
    daemon_->StartUnderJournal({BinPath("zavik-server"), "-config", cfg},
                   {"PATH=" + tools.bin + ":" + std::getenv("PATH"),
                    "ZAVIK_HTTP_BODY_STALL_SECONDS=2"});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();

    // Storage comes before the policy, since a policy's storage_bytes is checked against what the
    // selected storage has free.
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage",
                      "{\"path\": \"" + fs_->MountPoint() + "\"}").status, 200);
    // The policy allows 2 threads, 4 GiB of memory, 64 MiB of storage and one job at a time.
    // Several tests build on these numbers: 2 is the default thread count of a job, 5 threads are
    // refused, and a second job has to queue.
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": 1})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto pull = Request(port_, "POST", "/v1/containers/fastp/pull");
    ASSERT_EQ(pull.status, 200) << pull.body;
  }
  // Takes things down in reverse order of their creation: the daemon ends before its filesystem is
  // deleted, and the folder with its config and data goes last. The exit code must be 0, so a
  // daemon that dies on SIGTERM fails the suite.
  static void TearDownTestSuite() {
    EXPECT_EQ(daemon_->Stop(SIGTERM), 0);
    delete daemon_;
    delete fs_;
    delete dir_;
  }

  // The boundary named in the header has to be the one Multipart writes between the parts. The
  // order of the parts matters to the caller, because the server stops reading fields at the
  // input.
  static HttpResponse Submit(const std::vector<FormPart>& parts) {
    return Request(port_, "POST", "/v1/jobs/submit/fastp", Multipart(parts),
                   "Content-Type: multipart/form-data; boundary=zavikboundary\r\n");
  }
  // Polls the job until its status is terminal.
  static Json WaitDone(const std::string& id) {
    // 600 rounds with a pause of 100 ms give a job at least 60 s. After that an empty Json is
    // returned, so the caller's comparison with the expected status fails instead of the test
    // hanging.
    for (int i = 0; i < 600; ++i) {
      Json m = BodyJson(Request(port_, "GET", "/v1/jobs/" + id + "/status"));
      // A reply without a status reads as an empty string, which is not terminal, so polling goes
      // on.
      std::string status = m.value("status", "");
      if (status == "completed" || status == "failed" || status == "cancelled") return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Json();
  }

  // Waits until the daemon's log holds a line matching pattern whole; the
  // log as it then is, or as it is after 60 s without one.
  static std::string WaitForLine(const std::string& pattern) {
    const std::regex line(pattern);
    std::string log;
    for (int i = 0; i < 600; ++i) {
      // The log is fetched anew in each round, because a line may be written a little after the
      // status that goes with it can be seen over HTTP.
      log = daemon_->Log();
      for (const auto& l : Split(log, '\n')) {
        if (std::regex_match(l, line)) return log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // This records a failure without leaving the test, so the caller still gets the log and can go
    // on with its other checks.
    ADD_FAILURE() << "no line matches " << pattern << " in\n" << log;
    return log;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the daemon and its
  // volume have to last for the whole suite.
  static TempDir* dir_;
  static LoopMount* fs_;
  static Daemon* daemon_;
  static int port_;
};
TempDir* JobRoutesTest::dir_;
LoopMount* JobRoutesTest::fs_;
Daemon* JobRoutesTest::daemon_;
int JobRoutesTest::port_;

TEST_F(JobRoutesTest, SubmittedJobRunsFastpAndIsPublished) {
  // The pull made in SetUpTestSuite must have left an image that counts as verified before a job
  // uses it.
  auto image = BodyJson(Request(port_, "GET", "/v1/containers/fastp"));
  EXPECT_EQ(image["verified"], true) << image.dump();

  // Fields after the input are never read: "threads" keeps its default.
  auto res = Submit({{"storage_bytes", "", "33554432"},
                     {"workspace_id", "", " lab "},
                     {"project_id", "", "run1"},
                     {"input", "runs/a/Sample.FQ", kFastq},
                     {"threads", "", "1"}});
  // Fatal on failure, since everything below needs the id from this reply.
  ASSERT_EQ(res.status, 202) << res.body;
  Json queued = BodyJson(res);
  std::string id = queued["id"];
  EXPECT_TRUE(id.starts_with("job-fastp-"));
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["resources"]["threads"], 2);
  // The folders in the client's file name are dropped: "runs/a/Sample.FQ" is remembered as
  // "Sample.FQ". The file itself is stored under a fixed name, whatever the client called it, and
  // the upper-case ending is accepted.
  EXPECT_EQ(queued["original_input"], "Sample.FQ");
  EXPECT_EQ(queued["input_file"], "input.fastq");
  // The spaces around " lab " were trimmed, so the job lands in the same workspace as one sent
  // with "lab".
  EXPECT_EQ(queued["workspace_id"], "lab");
  // The field is left out until the job has ended; a 0 here would read as success.
  EXPECT_FALSE(queued.contains("exit_code"));

  Json done = WaitDone(id);
  ASSERT_EQ(done["status"], "completed") << done.dump() << daemon_->Log();
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_FALSE(done.contains("error"));

  // The journal tells the job's life, one informational line a step, with
  // the input's name and size but never its content.
  const std::string lines = "<6>job " + std::regex_replace(id, std::regex("\\."), "\\.") + ": ";
  // The id is escaped because it becomes part of a regular expression, where a bare dot would
  // match any character. Both forms of duration are accepted, such as "3.4s" and "1m05s".
  std::string journal = WaitForLine(lines + "completed after [0-9]+(\\.[0-9]s|m[0-9]{2}s), exit code 0");
  // The size in the log is sizeof minus 1, as the array's closing zero byte is not uploaded.
  // 33554432 bytes show as 32 MiB, and the 2 threads and 2 GiB are defaults, because the form gave
  // neither before the input.
  for (const std::string& line :
       {lines + "submitted by local API, tcp 127\\.0\\.0\\.1:[0-9]+: fastp, 2 threads, 2 GiB memory, 32 "
              "MiB storage; input \"Sample\\.FQ\" \\(" + std::to_string(sizeof(kFastq) - 1) +
              " B\\); project lab/run1",
        lines + "admitted after [0-9.]+s in the queue; holds 2 threads, 2 GiB memory, 32 MiB storage"}) {
    EXPECT_NO_FATAL_FAILURE(WaitForLine(line));
  }
  // "ACGTACGT" starts the first read, so finding it would mean that sequence data had reached the
  // log.
  EXPECT_EQ(journal.find("ACGTACGT"), std::string::npos);
  // Each line of the whole log, start-up included, must carry a syslog level: 6 for information or
  // 4 for a warning. Trimming first keeps the final newline from leaving an empty last piece,
  // which the pattern would reject.
  for (const auto& line : Split(TrimSpace(journal), '\n')) {
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[46]>[a-zA-Z]"))) << line;
  }

  auto job = BodyJson(Request(port_, "GET", "/v1/jobs/" + id));
  std::vector<std::string> files;
  for (auto& f : job["files"]) files.push_back(f["name"]);
  // What the job used is written beside its files where limits are enforced.
  if (daemon_->Log().find("job limits: enforced") != std::string::npos) {
    // std::erase returns how many entries it removed, so this demands exactly one usage.json. It
    // also takes the entry out, which lets the list below hold for hosts with and without enforced
    // limits.
    EXPECT_EQ(std::erase(files, "usage.json"), 1u);
  }
  // The vectors are compared in order, so the listing must also be sorted by name.
  EXPECT_EQ(files, (std::vector<std::string>{"fastp.html", "fastp.json", "fastp.log",
                                             "input.fastq", "output.fastq", "zavik-job.json"}));
  auto listed = BodyJson(Request(port_, "GET", "/v1/jobs"));
  // Fatal, because the next line indexes the reply as an array.
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed[0]["id"], id);

  auto log = Request(port_, "GET", "/v1/jobs/" + id + "/logs?tail=40");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.Header("Content-Type"), "text/plain; charset=utf-8");
  // tail counts bytes, not lines: tail=40 gives at most 40 characters of the log.
  EXPECT_LE(log.body.size(), 40u);

  auto manifest = BodyJson(Request(port_, "GET", "/v1/workspaces/lab/projects/run1/jobs/" + id));
  // Read through the project rather than the job route, to show that the published record carries
  // the final state and not the one at submission.
  EXPECT_EQ(manifest["status"], "completed") << manifest.dump();
  auto refs = BodyJson(Request(port_, "GET", "/v1/workspaces/lab/projects/run1/jobs"));
  // No other test submits into lab/run1, so the project holds just this job.
  EXPECT_EQ(refs.size(), 1u);

  // A finished job cannot be cancelled: 409 with the record.
  auto cancel = Request(port_, "POST", "/v1/jobs/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 409);
  Json refused = BodyJson(cancel);
  EXPECT_EQ(refused["error"], "job is already in terminal state completed");
  EXPECT_EQ(refused["job"]["id"], id);

  // Attach to another project publishes it there too.
  auto attach = Request(port_, "POST", "/v1/workspaces/lab/projects/other/jobs/" + id + "/attach");
  EXPECT_EQ(attach.status, 200) << attach.body;
  EXPECT_EQ(Request(port_, "GET", "/v1/workspaces/lab/projects/other/jobs/" + id).status, 200);
}

TEST_F(JobRoutesTest, SelfTest) {
  auto passed = Request(port_, "POST", "/v1/self-test/fastp");
  ASSERT_EQ(passed.status, 200) << passed.body;
  Json result = BodyJson(passed);
  EXPECT_EQ(result["status"], "passed");
  // The self-test request names no thread count, and the result shows the policy's 2.
  EXPECT_EQ(result["threads"], 2);
  std::string work_dir = result["work_dir"];
  EXPECT_NE(work_dir.find("/selftest-fastp-"), std::string::npos);
  // Tool names are case-sensitive: "FASTP" is refused rather than taken for fastp.
  auto capital = Request(port_, "POST", "/v1/self-test/FASTP");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(BodyJson(capital)["error"], "only fastp self-test is implemented in v0.5.1");
  // The listing shows the self-test beside the jobs.
  bool listed = false;
  for (auto& job : BodyJson(Request(port_, "GET", "/v1/jobs"))) {
    // The entry is found by its folder, which the self-test reported as work_dir. If no entry has
    // that path, the flag stays false and the check after the loop fails.
    if (job["path"] == work_dir) listed = job["status"] == "passed" && job["tool"] == "fastp";
  }
  EXPECT_TRUE(listed);
}

// The control utility's main paths against this daemon.
TEST_F(JobRoutesTest, ControlUtilityMainPaths) {
  // The utility is pointed at this daemon through the config file alone, the same one the daemon
  // was started with.
  std::vector<std::string> env = {"ZAVIK_CONFIG=" + dir_->path() + "/c.json"};
  // Takes the arguments by value, so putting the program's path in front does not change the
  // caller's list, whose first word is still used in the failure message below.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BinPath("zavikctl"));
    return RunProgram(args, env);
  };
  for (auto args : std::vector<std::vector<std::string>>{{"status"},
                                                         {"storage", "show"},
                                                         {"storage", "verify"},
                                                         {"storage", "roles"},
                                                         {"resources", "show"},
                                                         {"tools", "status", "fastp"},
                                                         {"jobs", "list"},
                                                         {"workspace", "list"}}) {
    auto r = ctl(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << " " << r.err;
  }
  EXPECT_NE(ctl({"storage", "show"}).out.find(fs_->MountPoint()), std::string::npos);

  std::string input = dir_->Write("ctl-reads.fastq", kFastq);
  // The size is given as "32MiB", so the utility has to turn the unit into bytes for the server.
  auto submitted = ctl({"jobs", "submit", "fastp", "--input", input, "--storage", "32MiB",
                        "--workspace", "ctl", "--project", "p1"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  auto at = submitted.out.find("job-fastp-");
  ASSERT_NE(at, std::string::npos) << submitted.out;
  // Cuts the id out of the printed JSON by reading up to the next double quote: "job-fastp-7",
  // taken from a quoted value, ends before its closing quote. Without a quote, substr would run to
  // the end of the output.
  std::string id = submitted.out.substr(at, submitted.out.find('"', at) - at);
  // The job has to be finished before the cancel below, which expects a refusal.
  EXPECT_EQ(WaitDone(id)["status"], "completed");
  EXPECT_EQ(ctl({"jobs", "show", id}).exit_code, 0);
  EXPECT_EQ(ctl({"jobs", "logs", id}).exit_code, 0);
  EXPECT_NE(ctl({"workspace", "jobs", "ctl", "p1"}).out.find(id), std::string::npos);
  auto cancel = ctl({"jobs", "cancel", id});
  // A refusal by the server becomes exit code 1, with the server's own message on the error
  // stream.
  EXPECT_EQ(cancel.exit_code, 1);
  EXPECT_NE(cancel.err.find("job is already in terminal state completed"), std::string::npos)
      << cancel.err;
}

TEST_F(JobRoutesTest, SubmissionRefusals) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string error;
    std::string input;  // as the refusal's log line names it
  } cases[] = {
      {"Content-Type: application/json\r\n", "{}",
       "multipart/form-data is required: request Content-Type isn't multipart/form-data",
       "no input"},
      {"Content-Type: multipart/form-data; boundary=zavikboundary\r\n",
       Multipart({{"threads", "", "1"}}), "input file is required", "no input"},
      {"Content-Type: multipart/form-data; boundary=zavikboundary\r\n",
       Multipart({{"storage_bytes", "", "33554432"}, {"input", "reads.fa", kFastq}}),
       "fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz", "input \"reads.fa\""},
      {"Content-Type: multipart/form-data; boundary=zavikboundary\r\n",
       Multipart({{"threads", "", "5"}, {"storage_bytes", "", "33554432"},
                  {"input", "reads.fastq", kFastq}}),
       "threads must be between 1 and 2: 5 requested, the shared policy's cpu_threads is 2",
       "input \"reads.fastq\""},
      {"Content-Type: multipart/form-data; boundary=zavikboundary\r\n",
       Multipart({{"workspace_id", "", "../x"}, {"input", "reads.fastq", kFastq}}),
       "invalid workspace/project id", "input \"reads.fastq\""},
  };
  // The errors are compared whole, including the numbers: 5 threads against the policy's limit of
  // 2. The same strings are then searched for in the log, so a client and the log must agree on
  // the wording.
  for (const auto& c : cases) {
    auto res = Request(port_, "POST", "/v1/jobs/submit/fastp", c.body, c.content_type);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(BodyJson(res)["error"], c.error);
  }
  // Each refusal is logged as information (the client's to correct), with
  // what the client was told, its input's name and its caller; never the
  // body.
  std::string journal = daemon_->Log();
  for (const auto& c : cases) {
    EXPECT_NE(journal.find("\n<6>submission refused with HTTP 400: " + c.error + "; " + c.input +
                           ", caller tcp 127.0.0.1:"),
              std::string::npos)
        << c.error << "\n" << journal;
  }
  EXPECT_EQ(journal.find("ACGTACGT"), std::string::npos);
  // An upload that breaks off is never accepted as a job.
  auto before = BodyJson(Request(port_, "GET", "/v1/jobs")).size();
  {
    // A bare socket is used because this request has to announce more than it sends.
    int fd = Connect(port_);
    // The fields before the input are short and the input is 200000 bytes, so half of the body
    // holds the fields whole and breaks off inside the input.
    std::string body = Multipart(
        {{"storage_bytes", "", "33554432"}, {"input", "cut.fastq", std::string(200000, 'A')}});
    std::string head =
        "POST /v1/jobs/submit/fastp HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=zavikboundary\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    std::string sent = head + body.substr(0, body.size() / 2);
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    // Gives the daemon time to take in the request and start on the body before the connection
    // closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
  }
  // The submission notices the break once it reads the input; give it time.
  Json after;
  // Looks for up to about 10 s and stops as soon as the count is back to what it was. The count is
  // compared with an earlier one because jobs of other tests are listed too.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = BodyJson(Request(port_, "GET", "/v1/jobs"));
    if (after.size() == before) break;
  }
  EXPECT_EQ(after.size(), before) << after.dump();
  EXPECT_TRUE(daemon_->Running());
}

// GET /metrics in the text format, read with a parser of its grammar: what
// the engine holds, what the running job reserves against the policy, the
// submissions and the ends counted, the process's own figures.
TEST_F(JobRoutesTest, MetricsShowWhatHappens) {
  // If the text does not parse, the failure is recorded and an empty Exposition is returned, so
  // the lambda has a result in either case.
  auto scrape = [] {
    auto res = Request(port_, "GET", "/metrics");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    auto parsed = metrics::testing::Parse(res.body);
    EXPECT_TRUE(parsed) << parsed.error().message() << "\n" << res.body;
    return parsed ? *parsed : metrics::testing::Exposition();
  };
  // Counters keep what earlier tests added, so this first reading is the base from which the later
  // differences are taken.
  auto before = scrape();
  EXPECT_EQ(before.types["zavik_jobs_finished_total"], "counter");
  EXPECT_EQ(before.types["zavik_scheduler_pass_seconds"], "summary");
  EXPECT_EQ(before.types["zavik_node_draining"], "gauge");
  EXPECT_EQ(before.at("zavik_node_draining"), 0);
  EXPECT_EQ(before.at("zavik_policy_cpu_threads"), 2);
  EXPECT_EQ(before.at("zavik_policy_memory_bytes"), 4294967296.0);
  EXPECT_EQ(before.at("zavik_policy_storage_bytes"), 67108864);
  EXPECT_EQ(before.at("zavik_policy_max_concurrent_jobs"), 1);
  EXPECT_EQ(before.at("zavik_last_heartbeat_timestamp_seconds"), 0);  // never paired
  EXPECT_GT(before.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(before.at("process_threads"), 1);
  EXPECT_GT(before.at("process_open_fds"), 2);
  EXPECT_GE(before.at("process_max_fds"), before.at("process_open_fds"));
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time is given in seconds since 1970. One second of slack allows for rounding, and
  // the lower bound of an hour catches a value in another unit or counted from boot.
  EXPECT_LT(before.at("process_start_time_seconds"), now + 1);
  EXPECT_GT(before.at("process_start_time_seconds"), now - 3600);
  // The figure is a constant 1; what it tells is in the label.
  EXPECT_EQ(before.at("zavik_build_info{version=\"" + std::string(kVersion) + "\"}"), 1);

  // One job held running by a sleeping stand-in, one queued behind it (one
  // job at a time), one refused.
  dir_->Write("slow", "");
  // Asks for 2 threads, 1 GiB and 16 MiB explicitly, so the reserved figures checked below can be
  // told apart from the defaults.
  auto first = Submit({{"threads", "", "2"}, {"memory_bytes", "", "1073741824"},
                       {"storage_bytes", "", "16777216"}, {"input", "a.fastq", kFastq}});
  ASSERT_EQ(first.status, 202) << first.body;
  auto second = Submit({{"threads", "", "1"}, {"storage_bytes", "", "16777216"},
                        {"input", "b.fastq", kFastq}});
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_EQ(Submit({{"input", "c.txt", kFastq}}).status, 400);
  std::string running = BodyJson(first)["id"], queued = BodyJson(second)["id"];
  // Waits up to about 10 s for the first job to start. A scrape taken too early could count both
  // jobs as queued and nothing as reserved.
  for (int i = 0; i < 100 && BodyJson(Request(port_, "GET", "/v1/jobs/" + running + "/status"))["status"] != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto busy = scrape();
  EXPECT_EQ(busy.at("zavik_jobs{status=\"running\"}"), 1);
  EXPECT_EQ(busy.at("zavik_jobs{status=\"queued\"}"), 1);
  // Only the running job reserves anything: 2 threads, not the 3 that both jobs ask for together.
  EXPECT_EQ(busy.at("zavik_reserved_cpu_threads"), 2);
  EXPECT_EQ(busy.at("zavik_reserved_memory_bytes"), 1073741824.0);
  EXPECT_EQ(busy.at("zavik_reserved_storage_bytes"), 16777216);
  auto delta = [&](const metrics::testing::Exposition& later, const std::string& key) {
    return later.at(key) - before.at(key);
  };
  EXPECT_EQ(delta(busy, "zavik_submissions_total{result=\"accepted\"}"), 2);
  EXPECT_EQ(delta(busy, "zavik_submissions_total{result=\"refused\"}"), 1);
  // Twice the file's size: the count covers the input of the two accepted jobs, without the form
  // around it and without the refused upload.
  EXPECT_EQ(delta(busy, "zavik_submission_received_bytes_total"), 2 * (sizeof kFastq - 1));
  EXPECT_GT(delta(busy, "zavik_scheduler_pass_seconds_count"), 0);

  // The queued job is cancelled first. The other way round, the end of the running job would free
  // the only slot and the queued one could start.
  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + queued + "/cancel").status, 200);
  EXPECT_EQ(Request(port_, "POST", "/v1/jobs/" + running + "/cancel").status, 200);
  EXPECT_EQ(WaitDone(running)["status"], "cancelled");
  // Removed only after the job has ended, so that it was the cancellation and not the end of the
  // sleep that stopped it. Tests that follow need the tools at full speed.
  std::filesystem::remove(dir_->path() + "/slow");
  auto after = scrape();
  // Both cancellations count as finished jobs, including the one that never left the queue.
  EXPECT_EQ(delta(after, "zavik_jobs_finished_total{status=\"cancelled\"}"), 2);
  EXPECT_EQ(delta(after, "zavik_jobs_finished_total{status=\"completed\"}"), 0);
  EXPECT_EQ(after.at("zavik_jobs{status=\"running\"}"), 0);
  EXPECT_EQ(after.at("zavik_jobs{status=\"queued\"}"), 0);
  EXPECT_EQ(after.at("zavik_reserved_cpu_threads"), 0);
}

TEST_F(JobRoutesTest, ListedTimesKeepTheirOffset) {
  // The job is made by hand in the folder the daemon lists, which allows a creation time with an
  // offset of its own choosing. Turned into UTC, 10:00+02:00 would read 08:00, and the comparison
  // would fail.
  const std::string dir = fs_->MountPoint() + "/jobs/job-with-offset";
  ASSERT_TRUE(sys::MkdirAll(dir));
  ASSERT_TRUE(sys::WriteFileAtomic(
      dir + "/zavik-job.json",
      R"({"status":"completed","tool":"fastp","created_at":"2097-06-01T10:00:00+02:00"})", 0640));

  EXPECT_EQ(BodyJson(Request(port_, "GET", "/v1/jobs/job-with-offset"))["created_at"],
            "2097-06-01T10:00:00+02:00");
  bool listed = false;
  for (const auto& job : BodyJson(Request(port_, "GET", "/v1/jobs"))) {
    // The record written above has no id, so finding the job under this one shows that the listing
    // takes the id from the folder's name.
    if (job["id"] != "job-with-offset") continue;
    listed = true;
    EXPECT_EQ(job["created_at"], "2097-06-01T10:00:00+02:00");
  }
  EXPECT_TRUE(listed);
  // The hand-made job is removed, as the folder is shared with the other tests.
  std::filesystem::remove_all(dir);
}

TEST_F(JobRoutesTest, LookupsOfMissingThings) {
  struct Case {
    std::string method, path;
    int status;
    // Empty where only the status is checked.
    std::string error;
  } cases[] = {
      {"GET", "/v1/jobs/job-fastp-none", 404, "job not found"},
      {"GET", "/v1/jobs/job-fastp-none/logs", 404, "job log not found"},
      {"GET", "/v1/jobs/..%2Fx/logs", 400, "invalid job id"},
      {"POST", "/v1/jobs/job-fastp-none/cancel", 409, ""},
      {"GET", "/v1/containers/nosuch", 404, "unknown tool \"nosuch\""},
      {"GET", "/v1/workspaces/nosuch", 404, "workspace not found"},
      {"GET", "/v1/workspaces/-bad", 400, ""},
      {"GET", "/v1/workspaces/lab/projects/run1/jobs/job-none", 404, "workspace job not found"},
  };
  // "..%2Fx" decodes to "../x" and is refused as an id with 400, while a well-formed but unknown
  // id gives 404. Cancelling an unknown job gives 409, the same status as cancelling a finished
  // one.
  for (const auto& c : cases) {
    auto res = Request(port_, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(BodyJson(res)["error"], c.error) << c.path;
    }
  }
  // A PUT alone creates the workspace, and it can be read back at once; an unknown one gives 404
  // above.
  EXPECT_EQ(Request(port_, "PUT", "/v1/workspaces/lab2").status, 200);
  EXPECT_EQ(BodyJson(Request(port_, "GET", "/v1/workspaces/lab2"))["id"], "lab2");
}

// An upload that stops sending is aborted after the body's stall limit (2
// seconds for this daemon) and leaves no job behind.
TEST_F(JobRoutesTest, StalledUploadIsAbortedAndLeavesNoJob) {
  // Counts the entries on disk rather than the listed jobs, so a folder left behind without a
  // record would be noticed too.
  auto jobs_before = std::distance(std::filesystem::directory_iterator(fs_->MountPoint() + "/jobs"),
                                   std::filesystem::directory_iterator());
  int fd = Connect(port_);
  std::string body = Multipart(
      {{"storage_bytes", "", "33554432"}, {"input", "stalled.fastq", std::string(400000, 'A')}});
  std::string head =
      "POST /v1/jobs/submit/fastp HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=zavikboundary\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::string sent = head + body.substr(0, body.size() / 2);
  ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
  auto start = std::chrono::steady_clock::now();
  // Blocks until the server answers. As the socket stays open, the server cannot learn of the
  // trouble from a closed connection and has to act on its own time limit.
  auto answer = ReadResponse(fd);  // the client stays, silent
  ::close(fd);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(BodyJson(answer)["error"], "read request body: no data for 2 seconds");
  // The limit is 2 seconds; the rest is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  auto jobs_after = std::distance(std::filesystem::directory_iterator(fs_->MountPoint() + "/jobs"),
                                  std::filesystem::directory_iterator());
  EXPECT_EQ(jobs_after, jobs_before);
}

// The daemon's child processes now.
std::vector<std::string> Children(pid_t pid) {
  std::vector<std::string> out;
  // Linux lists children per thread: /proc/<pid>/task/<tid>/children names those that this thread
  // started. All threads are read because a request may be served by any of them.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    // A thread that has ended in the meantime gives a stream that does not open, and the loop then
    // adds nothing.
    std::ifstream in(task.path() / "children");
    for (std::string child; in >> child;) out.push_back(child);
  }
  return out;
}

// A client that goes away while its pull or self-test waits for Apptainer
// stops the wait: the child is ended at once, not when the stand-in's
// 60-second sleep is over.
TEST_F(JobRoutesTest, ClientLeavingEndsItsPullOrSelfTest) {
  dir_->Write("slow", "");
  // The self-test goes first, while the pulled image is still whole. Each round waits for the
  // children to end, since one left over would be taken for the next request's Apptainer.
  for (const char* target : {"/v1/self-test/fastp", "/v1/containers/fastp/pull"}) {
    SCOPED_TRACE(target);
    int fd = Connect(port_);
    std::string request = std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    bool running = false;
    for (int i = 0; i < 100 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      running = !Children(daemon_->pid()).empty();
    }
    // Fatal, because with no child ever started the wait below would end at once and prove
    // nothing.
    ASSERT_TRUE(running) << "Apptainer was never started";
    ::close(fd);
    auto start = std::chrono::steady_clock::now();
    // The loop gives up after 20 s, well before the sleep would end by itself, and the check after
    // it asks for less than 5 s.
    while (!Children(daemon_->pid()).empty() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // The broken pull is mended for the tests that follow.
  std::filesystem::remove(dir_->path() + "/slow");
  EXPECT_EQ(Request(port_, "POST", "/v1/containers/fastp/pull").status, 200);
}

}  // namespace
}  // namespace zavik::testing
