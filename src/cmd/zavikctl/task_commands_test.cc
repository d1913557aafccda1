// jobs run, jobs logs --step and jobs show of a task, run in this process
// against a loopback server that records what arrives, parsed by the
// daemon's own multipart reader.
#include <stdio.h>

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/zavikctl/command_table.h"
#include "cmd/zavikctl/commands.h"
#include "http/http_server.h"
#include "http/multipart.h"
#include "testing/daemon.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zavik::ctl {
namespace {

struct Part {
  std::string name, filename, content_type, content;
};

struct Received {
  std::string method, target, content_type, body;
  // In the order they arrived, which the upload test relies on: the task first, then the files.
  std::vector<Part> parts;  // for a multipart body, which body then leaves empty
};

// A read error ends the loop just as the end of the part does. A broken upload therefore appears
// as content that differs from what the test expects.
std::string readPart(http::MultipartReader& reader) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Answers every request with one canned answer and keeps what came.
class Recorder : public http::Service {
 public:
  // Const by the interface, hence the mutable members. The body is read to its end before the lock
  // is taken, so a slow upload does not block a test calling Requests().
  void Serve(http::Request& req, http::Response& res) const override {
    Received rec{req.method, req.target, req.Header("Content-Type"), "", {}};
    if (auto boundary = http::MultipartBoundary(rec.content_type)) {
      http::MultipartReader reader(*req.body, *boundary);
      // The first test stops on a read error, the second at the end of the form. Each part's
      // content is read before the next is asked for, as they all come from the same stream.
      for (auto part = reader.NextPart(); part && *part; part = reader.NextPart()) {
        rec.parts.push_back({(*part)->name, (*part)->filename, (*part)->content_type, ""});
        rec.parts.back().content = readPart(reader);
      }
    } else {
      char buf[4096];
      for (;;) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        rec.body.append(buf, *n);
      }
    }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(rec));
    auto it = answers_.find(req.target);
    // The entry for "" is the fallback, and at() would throw without it. The initializer of
    // answers_ supplies it and Answer can only overwrite it. The bound names refer into the map,
    // so they are used while the lock is held.
    const auto& [status, body] = it == answers_.end() ? answers_.at("") : it->second;
    res.status = status;
    res.SetContent(body, "application/json");
  }

  // The answer to requests for target; "" for any other target.
  void Answer(int status, std::string body, const std::string& target = "") {
    // Matched against the full request target, query included: an answer for "/v1/jobs/j1/logs"
    // would not serve "/v1/jobs/j1/logs?tail=10".
    std::lock_guard lock(mu_);
    answers_[target] = {status, std::move(body)};
  }
  // Returns a copy, so a test can inspect it without holding the lock.
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  mutable std::vector<Received> received_;
  // What a test gets if it sets no answer of its own: an accepted job, whose id several
  // expectations below rely on.
  std::map<std::string, std::pair<int, std::string>> answers_ = {
      {"", {202, R"({"id":"job-bwa-1","status":"queued","tool":"bwa"})"}}};
};

// The recorder on a free loopback port, named by ZAVIK_CONFIG while the
// fixture lives, and a command's output and its stop.
class TaskCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::HttpServer>(recorder_);
    // Port 0 lets the system choose a free port. Listening comes first because the configuration
    // written below needs the port actually bound.
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_->Serve(); });
    config_.emplace("ZAVIK_CONFIG",
                    dir_.Write("config.json", testing::Daemon::ConfigJson(server_->port(),
                                                                          dir_.path() + "/data")));
  }
  // Shutdown makes Serve return so that join can finish. Destroying a std::thread that is still
  // joinable would terminate the process.
  void TearDown() override {
    server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }

  struct Ran {
    Status status;
    std::string out;
  };
  // The command line as main would dispatch it.
  Ran run(const Args& args) {
    // Temporary files are no terminal, so RunTask draws no progress line here. What goes to err is
    // discarded; tests look at the returned error instead.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran r{Dispatch(args, Streams{.out = out, .err = err}), ""};
    std::fflush(out);
    // Output was written through the same stream, so it is flushed and rewound before being read
    // back. Reading by size keeps any zero bytes.
    std::rewind(out);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) r.out.append(buf, n);
    std::fclose(out);
    std::fclose(err);
    return r;
  }

  // Declared before config_ and so destroyed after it: the environment variable is restored while
  // the directory it points into still exists.
  testing::TempDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  std::optional<testing::ScopedEnv> config_;
};

// Bytes that look like multipart syntax, longer than one piece of the body.
std::string reads() {
  // Starts with a line break, "--" and the "zavik-" prefix that RunTask puts on its boundaries, so
  // a reader matching only a part of the boundary would cut the file short.
  std::string data = "@r0\r\n--zavik-\r\n\r\nACGT\n";
  // A zero byte shows that the content is carried by length and not as a C string.
  data.push_back('\0');
  while (data.size() < (700u << 10)) data += "@r\nACGTACGT\n+\nIIIIIIII\n";
  return data;
}

// The URL stands between two local files on purpose: it must appear in the task's inputs without
// taking an upload number or a part. Both "--input X" and "--input=X" are used.
TEST_F(TaskCommandsTest, UploadsGoAfterTheTaskInTheirOrder) {
  const std::string r1 = dir_.Write("run/r1.fq", reads());
  const std::string ref = dir_.Write("ref.fa", ">chr1\nACGT\n");
  auto r = run({"jobs", "run", "bwa", "--input", r1, "--input=file:///data/hg38.fa:hg38.fa",
                "--input", ref + ":/work/genome/ref.fa", "--output", "aln.sam", "--threads", "4",
                "--env", "LC_ALL=C", "--stdout", "aln.sam", "--", "bwa", "mem", "-t", "4",
                "/work/genome/ref.fa", "/work/r1.fq"});
  ASSERT_TRUE(r.status) << r.status.error().Message;
  EXPECT_EQ(r.out,
            "job ID: job-bwa-1\nstatus: queued\nfollow it: zavikctl jobs status job-bwa-1\n");
  auto requests = recorder_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/jobs/submit/bwa");
  EXPECT_TRUE(req.content_type.starts_with("multipart/form-data; boundary=")) << req.content_type;
  // The task and the two local files; the URL input adds none.
  ASSERT_EQ(req.parts.size(), 3u);
  EXPECT_EQ(req.parts[0].name, "task");
  EXPECT_EQ(req.parts[0].filename, "");
  // Compared as parsed JSON, so neither the order of keys nor the spacing matters.
  EXPECT_EQ(Json::parse(req.parts[0].content), Json::parse(R"({
    "steps": [{"image": "bwa",
               "command": ["bwa", "mem", "-t", "4", "/work/genome/ref.fa", "/work/r1.fq"],
               "env": {"LC_ALL": "C"}, "stdout": "/work/aln.sam"}],
    "inputs": [{"path": "/work/r1.fq", "upload": "input-0"},
               {"path": "/work/hg38.fa", "url": "file:///data/hg38.fa"},
               {"path": "/work/genome/ref.fa", "upload": "input-1"}],
    "outputs": [{"path": "/work/aln.sam"}],
    "resources": {"threads": 4},
    "workspace_id": "local", "project_id": "default"})"));
  struct Want {
    std::string name, filename, content;
  } want[] = {{"input-0", "r1.fq", reads()}, {"input-1", "ref.fa", ">chr1\nACGT\n"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    // Offset by one because part 0 is the task.
    const Part& p = req.parts[i + 1];
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.filename, want[i].filename);
    EXPECT_EQ(p.content_type, "application/octet-stream");
    // Compared inside EXPECT_TRUE so that a failure reports the size and does not print some 700
    // KiB of data.
    EXPECT_TRUE(p.content == want[i].content) << p.name << ": " << p.content.size() << " bytes";
  }
}

// A URL is fetched by the node, so nothing is uploaded and the task itself is the request body.
// The "--output" and "--json" after "--" must reach the command and change neither the outputs nor
// the format.
TEST_F(TaskCommandsTest, WithoutUploadsTheTaskIsTheBody) {
  recorder_->Answer(202, R"({"id":"job-shell-1","status":"queued","task":{}})");
  auto r = run({"jobs", "run", "shell", "-o", "json", "--input", "https://h/x.txt", "--workdir",
                "sub", "--", "sh", "-c", "wc -l x.txt", "--output", "--json"});
  ASSERT_TRUE(r.status) << r.status.error().Message;
  // With json the answer is shown whole, "task" included, and not as the three lines meant for a
  // person.
  EXPECT_EQ(r.out, "{\n  \"id\": \"job-shell-1\",\n  \"status\": \"queued\",\n  \"task\": {}\n}\n");
  auto requests = recorder_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_TRUE(requests[0].parts.empty());
  EXPECT_EQ(Json::parse(requests[0].body), Json::parse(R"({
    "steps": [{"image": "shell", "command": ["sh", "-c", "wc -l x.txt", "--output", "--json"],
               "workdir": "/work/sub"}],
    "inputs": [{"path": "/work/x.txt", "url": "https://h/x.txt"}],
    "outputs": [], "resources": {}, "workspace_id": "local", "project_id": "default"})"));
}

// --output before "--" is the job's; -o still chooses the format.
TEST_F(TaskCommandsTest, OutputIsTheJobsAndTheFormatStaysShared) {
  // The word "json" after "--output" is a path here and becomes /work/json. The wildcard in the
  // other output is passed on unexpanded.
  auto r = run({"jobs", "run", "--output", "json", "shell", "--output=b/*.txt", "-o", "json",
                "--", "true"});
  ASSERT_TRUE(r.status) << r.status.error().Message;
  EXPECT_TRUE(r.out.starts_with("{\n  \"id\": \"job-bwa-1\"")) << r.out;
  auto requests = recorder_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["outputs"],
            Json::parse(R"([{"path": "/work/json"}, {"path": "/work/b/*.txt"}])"));
}

// Each case must fail locally. The first one opens its first file successfully and fails on the
// second, which shows that sending waits for all of them.
TEST_F(TaskCommandsTest, FaultsStopBeforeAnythingIsSent) {
  const std::string ok = dir_.Write("ok.fq", "@r\nA\n+\nI\n");
  const std::string missing = dir_.path() + "/missing.fq";
  const std::string usage = "usage: zavikctl " + std::string(kRunForm);
  // The status is the exit code carried by the error: 1 for faults found by the command, 2 for the
  // flag parser's refusal, whose message is expected to be empty.
  struct Case {
    Args args;
    int status;
    std::string message;
  } cases[] = {
      {{"jobs", "run", "bwa", "--input", ok, "--input", missing, "--", "bwa"}, 1,
       "--input: open " + missing + ": no such file or directory"},
      {{"jobs", "run", "bwa", "--input", dir_.path(), "--", "bwa"}, 1,
       "--input: read " + dir_.path() + ": is a directory"},
      {{"jobs", "run", "bwa", "--input", ok, "--input", ok + ":/work/ok.fq", "--", "x"}, 1,
       "--input: two inputs placed at \"/work/ok.fq\""},
      {{"jobs", "run", "bwa", "--env", "LC_ALL", "--", "x"}, 1,
       "--env \"LC_ALL\": give NAME=VALUE"},
      {{"jobs", "run", "bwa", "--env", "A=1", "--env", "A=2", "--", "x"}, 1,
       "--env: \"A\" given twice"},
      {{"jobs", "run", "bwa", "--memory", "2KB", "--", "x"}, 1, "memory: invalid size \"2KB\""},
      {{"jobs", "run", "bwa", "--threads", "-2", "--", "x"}, 1, "--threads: give a positive count"},
      {{"jobs", "run", "bwa", "bwa", "mem"}, 1, usage},  // no "--"
      {{"jobs", "run", "bwa", "--"}, 1, usage},          // no ARGV
      {{"jobs", "run", "--", "bwa"}, 1, usage},          // no TOOL
      {{"jobs", "run", "bwa", "--input"}, 2, ""},        // the flag parser's refusal
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    // ASSERT stops the test here because error() below may be read only when the status holds an
    // error.
    ASSERT_FALSE(r.status) << name;
    EXPECT_EQ(r.status.error().Status, c.status) << name;
    EXPECT_EQ(r.status.error().Message, c.message) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  // Covers all cases at once, and has to stand before the next command, which does reach the
  // server.
  EXPECT_TRUE(recorder_->Requests().empty());

  // The opposite case: the request is sent and the daemon refuses it. The HTTP status and the
  // "error" text of the body together form the message.
  recorder_->Answer(400, R"({"error":"tool \"bwa\" is not enabled"})");
  auto refused = run({"jobs", "run", "bwa", "--input", ok, "--", "bwa"});
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().Message, "HTTP 400: tool \"bwa\" is not enabled");
}

// Without --step the target has no step or stream. With it the stream is named too, stdout unless
// --stderr is given, and tail is 65536 unless set.
TEST_F(TaskCommandsTest, LogsOfAStep) {
  recorder_->Answer(200, "line\n");
  struct Case {
    Args args;
    std::string target;
  } cases[] = {
      {{"jobs", "logs", "j1"}, "/v1/jobs/j1/logs?tail=65536"},
      {{"jobs", "logs", "j1", "--step", "0"}, "/v1/jobs/j1/logs?step=0&stream=stdout&tail=65536"},
      {{"jobs", "logs", "--stderr", "j1", "--step=2", "--tail", "10"},
       "/v1/jobs/j1/logs?step=2&stream=stderr&tail=10"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_TRUE(r.status) << c.target << ": " << r.status.error().Message;
    EXPECT_EQ(r.out, "line\n");
    EXPECT_EQ(recorder_->Requests().back().target, c.target);
  }
  auto alone = run({"jobs", "logs", "j1", "--stderr"});
  ASSERT_FALSE(alone.status);
  EXPECT_EQ(alone.status.error().Message, "--stderr needs --step N: a step's own output");
  // Still one request per case above, so the refused command sent nothing.
  EXPECT_EQ(recorder_->Requests().size(), std::size(cases));
}

// A task's record shows without its "task", whose steps and files follow
// as tables.
TEST_F(TaskCommandsTest, ShowOfATask) {
  // Two targets get their own answers because the command makes two requests: one for the job, one
  // for its usage, which it shows as a "usage" member of the record.
  recorder_->Answer(200, R"({"id":"j1","status":"completed","task":{
      "steps":[{"image":"bwa","command":["bwa","mem"],"exit_code":0}],
      "outputs":[{"path":"/work/aln.sam"}]}})", "/v1/jobs/j1");
  recorder_->Answer(200, R"({"wall_seconds":2})", "/v1/jobs/j1/usage");
  auto r = run({"jobs", "show", "j1"});
  ASSERT_TRUE(r.status) << r.status.error().Message;
  // The step has no times, so both cells show "-". The record has no "results", so no such section
  // follows the outputs.
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"j1\",\n  \"status\": \"completed\",\n  \"usage\": {\n"
            "    \"wall_seconds\": 2\n  }\n}\n"
            "\n"
            "STEP IMAGE            EXIT STARTED (UTC)        FINISHED (UTC)       COMMAND\n"
            "0    bwa              0    -                    -                    bwa mem\n"
            "\n"
            "OUTPUT\n"
            "/work/aln.sam\n");
}

}  // namespace
}  // namespace zavik::ctl
