// The remote worker against a backend in the test's process, with the real
// job engine on a fake system's volume and fastp run through the Apptainer
// stand-in. Passes are run one at a time with once(), on a fake clock.
#include "remoteworker/worker.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/testing/fake_backend.h"
#include "backend/testing/trickling_server.h"
#include "base/json.h"
#include "identity/credentials.h"
#include "jobengine/testing/engine_fixture.h"
#include "metrics/metrics.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "testing/fake_clock.h"

namespace zavik::remoteworker {
namespace {

using backend::RemoteInput;
using backend::RemoteJob;
using backend::RemoteOutput;
using backend::testing::FakeBackend;
using jobengine::testing::kGiB;
using jobengine::testing::kMiB;
using remote::Mapping;
using remote::Store;
using namespace std::chrono_literals;

// The digest in the form sys::Sha256::Hex gives it. The upload tests compare it directly with the
// X-ZAVIK-SHA256 header and the reported sha256, so the worker must send that same letter case.
std::string sha256(std::string_view data) {
  sys::Sha256 h;
  h.Update(data);
  return h.Hex();
}

// Changes the case of a digest so that a served input carries it in capitals. The cast to unsigned
// char matters because std::toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class WorkerTest : public jobengine::testing::EngineTest {
 protected:
  // Set in the constructor because EngineTest::SetUp, which runs later, builds the environment.
  WorkerTest() { fakeSystem_ = true; }
  void SetUp() override {
    EngineTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with a half-built engine.
    if (HasFatalFailure()) return;
    cfg_.DataDir = dataDir();
    cfg_.ToolsManifest = manifestPath();
    // The extra slashes check that the base URL is normalised: a stored mapping is later expected
    // to hold backend_.URL() without them.
    cfg_.APIBaseURL = backend_.URL() + "//";
    cfg_.TrustedObjectStorageOrigins = std::vector<std::string>{" http://objects.example:8080 "};
    // The store gets the fake clock, so the times it stamps on mappings, and with them the
    // pruning, move when a test advances clock_.
    auto store = Store::Open(dataDir(), clock_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  void pair() {
    ASSERT_TRUE(identity::SaveCredentials(
        dataDir(), identity::Credentials{.ServerID = "srv_1", .AccessToken = "tok"}));
  }
  void offer(const std::vector<RemoteJob>& jobs) {
    backend_.On("GET", "/v1/servers/srv_1/jobs", 200, EncodeCompact(EncodeValue(jobs)));
  }
  void answerCallbacks(const std::string& id) {
    for (const char* action : {"accept", "progress", "complete", "fail"}) {
      backend_.On("POST", "/v1/jobs/" + id + "/" + action, 200, R"({"ok":true})");
    }
  }
  // An input served by the fake backend at /objects/NAME.
  RemoteInput serve(const std::string& name, const std::string& content) {
    backend_.On("GET", "/objects/" + name, 200, content);
    return RemoteInput{.Name = name, .DownloadURL = backend_.URL() + "/objects/" + name,
                       .SHA256 = upper(sha256(content)),
                       .SizeBytes = static_cast<int64_t>(content.size()),
                       .ExpiresAt = clock_.Now() + 1h};
  }
  // The engine's fake system on the worker's own clock.
  sys::Env workerEnv() {
    sys::Env e = env();
    e.clock = &clock_;
    return e;
  }
  // One pass with a fresh worker over the same store, its transfers run to
  // their end; its log lines without their date and time, but for the
  // refusals and take-ons, which go to lifecycle_, and the lines of the
  // engine's own threads, which come when they come.
  std::string pass(std::stop_token stop = {}) {
    Worker worker(cfg_, "0.5.1", engine_.get(), store_.get(), workerEnv());
    return pass(worker, stop);
  }
  std::string pass(Worker& worker, std::stop_token stop = {}) {
    ::testing::internal::CaptureStderr();
    worker.once(stop);
    worker.Drain();
    return withoutStamps(::testing::internal::GetCapturedStderr());
  }
  std::string withoutStamps(const std::string& log) {
    static const std::regex lifecycle("^(warning: )?remote jobs: \\S+ (refused: |taken on as job )");
    lifecycle_.clear();
    std::string out;
    for (size_t pos = 0; pos < log.size();) {
      size_t end = log.find('\n', pos);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string line = log.substr(pos, end - pos);
      pos = end;
      if (line.size() > 20 && line[4] == '/' && line[19] == ' ') line.erase(0, 20);
      if (line.starts_with("job ")) continue;
      if (std::regex_search(line, lifecycle)) {
        lifecycle_.push_back(line.substr(0, line.size() - 1));
        continue;
      }
      out += line;
    }
    return out;
  }
  // The refusal and take-on lines of the last pass, in order.
  std::vector<std::string> lifecycle_;
  // The bodies the worker sent to one callback of one job.
  std::vector<Json> sent(const std::string& id, const std::string& action) {
    std::vector<Json> out;
    for (const auto& r : backend_.Requests("POST", "/v1/jobs/" + id + "/" + action)) {
      EXPECT_EQ(r.headers.Get("Authorization"), "Bearer tok");
      out.push_back(*ParseJson(r.body));
    }
    return out;
  }
  size_t downloads(const std::string& name) {
    return backend_.Requests("GET", "/objects/" + name).size();
  }
  // Names in the jobs storage that are not finished jobs.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& name : jobsDirEntries()) {
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }

  FakeBackend backend_;
  zavik::testing::FakeClock clock_;
  config::Config cfg_;
  // Declared after clock_, so the store is destroyed before the clock it was opened with.
  std::unique_ptr<Store> store_;
};

TEST_F(WorkerTest, PollsOnlyWhenPairedAndLogsOnlyRealFailures) {
  start();
  // With no credentials saved, a pass is silent and sends nothing: an unpaired node is a normal
  // state, not an error.
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(backend_.Requests().empty());

  // Credentials with a server ID but no token are a real fault, unlike having none: the pass logs
  // it and still does not poll.
  ASSERT_TRUE(identity::SaveCredentials(dataDir(), identity::Credentials{.ServerID = "srv_1"}));
  EXPECT_EQ(pass(), "remote jobs: credentials: invalid credentials\n");
  EXPECT_TRUE(backend_.Requests().empty());

  pair();
  EXPECT_EQ(pass(), "");  // unscripted: 404, a backend without a queue
  auto polls = backend_.Requests("GET", "/v1/servers/srv_1/jobs");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].headers.Get("Authorization"), "Bearer tok");

  // Only an answered poll counts as the last one, for monitoring.
  auto& last = metrics::Global().LastRemotePollUnixNanos;
  // The metric belongs to the whole process, so an earlier poll here or in another test may have
  // set it. Starting from 0 makes an unchanged value visible after the 500.
  last = 0;
  // The body ends in a newline and the expected log line ends in a single one, so the backend's
  // text adds no blank line to the log.
  backend_.On("GET", "/v1/servers/srv_1/jobs", 500, "boom\n");
  std::string log = pass();
  EXPECT_TRUE(log.ends_with("remote jobs: poll: backend HTTP 500: boom\n")) << log;
  EXPECT_EQ(last.load(), 0);
  backend_.On("GET", "/v1/servers/srv_1/jobs", 200, "[]");
  EXPECT_EQ(pass(), "");
  // The metric holds nanoseconds since the epoch. Converted back, it must equal the fake time of
  // the pass exactly.
  EXPECT_EQ(Time(std::chrono::nanoseconds(last.load())), clock_.Now());
}

TEST_F(WorkerTest, RefusesEachFaultWithItsReasonAndKeepsNothing) {
  start();
  pair();
  const std::string reads = jobengine::testing::fastqReads(4);
  struct Case {
    std::string id;
    std::function<void(RemoteJob&)> edit;
    std::string reason;
    bool downloads = false;  // the input is fetched before the refusal
  };
  const std::string foreign = "http://storage.example/objects/x";
  FakeBackend elsewhere;
  elsewhere.On("GET", "/objects/x", 200, reads);
  std::vector<Case> cases = {
      {"tool-case", [](RemoteJob& j) { j.Tool = "FASTP"; },
       "tool is not enabled for remote execution in v0.5.1"},
      {"two-inputs", [](RemoteJob& j) { j.Inputs.push_back(j.Inputs[0]); },
       "fastp v0.5.1 requires exactly one remote input"},
      {"blank-download-url", [](RemoteJob& j) { j.Inputs[0].DownloadURL = " \t"; },
       "remote input has no download_url"},
      {"blank-input-url", [](RemoteJob& j) { j.Inputs.clear(), j.InputURL = "  "; },
       "remote job has no input"},
      {"foreign-origin", [&](RemoteJob& j) { j.Inputs[0].DownloadURL = foreign; },
       "input URL rejected: origin is not the configured backend or a trusted object-storage "
       "origin"},
      {"foreign-port",
       [&](RemoteJob& j) { j.Inputs[0].DownloadURL = "http://objects.example:8081/x"; },
       "input URL rejected: origin is not the configured backend or a trusted object-storage "
       "origin"},
      {"not-http", [&](RemoteJob& j) { j.Inputs[0].DownloadURL = "ftp://objects.example:8080/x"; },
       "input URL rejected: URL must use http or https"},
      // A trusted URL that sends the download on to another host: every hop
      // must be trusted, and the other host is never asked.
      {"redirect-away",
       [&](RemoteJob&) {
         backend_.On("GET", "/objects/redirect-away.fastq",
                     [&](const FakeBackend::Recorded&, http::Response& res) {
                       res.status = 302;
                       res.headers.Set("Location", elsewhere.URL() + "/objects/x");
                     });
       },
       "input URL rejected: origin is not the configured backend or a trusted object-storage "
       "origin",
       true},
      {"expired", [&](RemoteJob& j) { j.Inputs[0].ExpiresAt = clock_.Now() - 1s; },
       "input signed URL has expired"},
      {"bad-ids", [](RemoteJob& j) { j.ProjectID = "../x"; }, "invalid workspace/project id"},
      {"declared-over-default-limit",
       [](RemoteJob& j) { j.Inputs[0].SizeBytes = 2147483649; },
       "declared input size exceeds requested job storage safety limit"},
      {"declared-over-smallest-limit",
       [](RemoteJob& j) {
         j.Resources.StorageBytes = 1000;
         j.Inputs[0].SizeBytes = 1048577;
       },
       "declared input size exceeds requested job storage safety limit"},
      {"size-mismatch", [](RemoteJob& j) { j.Inputs[0].SizeBytes = 10; },
       "input size mismatch: got " + std::to_string(reads.size()) + " expected 10", true},
      {"sha-mismatch", [](RemoteJob& j) { j.Inputs[0].SHA256 = sha256("other"); },
       "input SHA-256 mismatch", true},
      {"many-outputs", [](RemoteJob& j) { j.Outputs.resize(17, {.Name = "o", .UploadURL = "u"}); },
       "too many remote outputs: 17 > 16"},
      {"long-upload-url",
       [&](RemoteJob& j) {
         j.Outputs = {{.Name = "fastp.json", .UploadURL = foreign + std::string(8192, 'x')}};
       },
       "upload URL for fastp.json too long: 8224 > 8192 bytes"},
      {"local-refusal", [](RemoteJob& j) { j.Inputs[0].Name = "reads.txt"; },
       "local submission rejected: fastp input must end in .fastq, .fq, .fastq.gz, or .fq.gz",
       true},
  };
  std::vector<RemoteJob> offered;
  for (auto& c : cases) {
    RemoteJob j{.ID = c.id, .ServerID = "srv_1", .Tool = "fastp",
                .Inputs = {serve(c.id + ".fastq", reads)}};
    c.edit(j);
    offered.push_back(j);
  }
  // Not this node's, or without an ID: passed over in silence.
  offered.push_back(RemoteJob{.ID = "elsewhere", .ServerID = "srv_2", .Tool = "fastp",
                              .Inputs = {serve("elsewhere.fastq", reads)}});
  offered.push_back(RemoteJob{.Tool = "fastp", .Inputs = {serve("no-id.fastq", reads)}});
  offer(offered);
  for (const auto& c : cases) answerCallbacks(c.id);
  auto refusedOnce = [&](const Case& c) {
    SCOPED_TRACE(c.id);
    auto fails = sent(c.id, "fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["status"], "rejected");
    EXPECT_EQ(fails[0]["error"], c.reason);
    EXPECT_EQ(fails[0]["server_id"], "srv_1");
    EXPECT_FALSE(fails[0].contains("local_job_id"));
    EXPECT_EQ(fails[0]["time"], "2030-01-01T00:00:00Z");
    EXPECT_TRUE(sent(c.id, "accept").empty());
    if (c.edit) {
      EXPECT_EQ(downloads(c.id + ".fastq"), c.downloads ? 1u : 0u);
    }
  };

  // Each refusal is logged once, with its reason; none of these is the
  // node's fault, so none is a warning.
  auto refusalLines = [&](const std::vector<Case>& refused) {
    std::vector<std::string> want;
    for (const auto& c : refused) want.push_back("remote jobs: " + c.id + " refused: " + c.reason);
    std::sort(want.begin(), want.end());
    std::sort(lifecycle_.begin(), lifecycle_.end());
    EXPECT_EQ(lifecycle_, want);
  };
  Worker worker(cfg_, "0.5.1", engine_.get(), store_.get(), workerEnv());
  EXPECT_EQ(pass(worker), "");
  refusalLines(cases);
  for (const auto& c : cases) refusedOnce(c);
  EXPECT_EQ(downloads("elsewhere.fastq") + downloads("no-id.fastq"), 0u);
  EXPECT_TRUE(sent("elsewhere", "fail").empty());
  EXPECT_TRUE(store_->List().empty());
  EXPECT_FALSE(sys::Exists(dataDir() + "/remote-jobs.json"));
  EXPECT_TRUE(jobsDirEntries().empty()) << ::testing::PrintToString(jobsDirEntries());
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Still offered: examined again on the next pass, and refused again
  // without a second line for the same reason.
  EXPECT_EQ(pass(worker), "");
  EXPECT_EQ(sent("tool-case", "fail").size(), 2u);
  EXPECT_TRUE(lifecycle_.empty()) << ::testing::PrintToString(lifecycle_);

  // Failed transfers: the object store refuses, or sends more than allowed.
  backend_.On("GET", "/objects/denied.fastq", 403, "signature mismatch");
  backend_.On("GET", "/objects/big.fastq", 200, std::string(kMiB + 1, '@'));
  offer({RemoteJob{.ID = "denied", .Tool = "fastp",
                   .InputURL = backend_.URL() + "/objects/denied.fastq",
                   .InputName = "denied.fastq"},
         RemoteJob{.ID = "big", .Tool = "fastp",
                   .Inputs = {{.Name = "big.fastq",
                               .DownloadURL = backend_.URL() + "/objects/big.fastq"}},
                   .Resources = {.StorageBytes = 1000}}});
  std::vector<Case> transfers = {
      {"denied", nullptr, "input download failed: backend HTTP 403: input download failed", true},
      {"big", nullptr,
       "input download failed: remote input exceeds limit: 1048577 > 1048576 bytes", true}};
  for (const auto& c : transfers) answerCallbacks(c.id);
  EXPECT_EQ(pass(), "");
  refusalLines(transfers);
  for (const auto& c : transfers) refusedOnce(c);
  EXPECT_TRUE(jobsDirEntries().empty()) << ::testing::PrintToString(jobsDirEntries());

  // Refused for the node's own state, not for the job: a warning.
  setPolicy(resources::Policy{});
  offer({RemoteJob{.ID = "unconfigured", .Tool = "fastp",
                   .Inputs = {serve("unconfigured.fastq", reads)}}});
  answerCallbacks("unconfigured");
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(lifecycle_, std::vector<std::string>{"warning: remote jobs: unconfigured refused: "
                                                 "local submission rejected: resource policy is "
                                                 "not configured"});
}

// One job the node cannot read does not hold up the queue: it is refused
// alone (or passed over when it has no readable ID or is another node's),
// and the jobs around it are taken. An expiry in the year 9999 is far off,
// not malformed.
TEST_F(WorkerTest, AJobThatDoesNotDecodeIsRefusedAlone) {
  start();
  pair();
  const std::string reads = jobengine::testing::fastqReads(4);
  Json far = EncodeValue(RemoteJob{.ID = "far-expiry", .ServerID = "srv_1", .Tool = "fastp",
                                   .Inputs = {serve("far.fastq", reads)}});
  // Written into the JSON after encoding, as a backend would send it. It is read back below as
  // kLatestTime: a date this far off becomes the latest time the worker keeps.
  far["inputs"][0]["expires_at"] = "9999-12-31T23:59:59Z";
  // The unreadable jobs stand between the two good ones. If decoding stopped at the first bad
  // entry, "plain" would be lost; if the list were refused as a whole, "far-expiry" would be too.
  Json list = Json::array(
      {far,
       Json{{"id", "bad-resources"}, {"server_id", "srv_1"}, {"tool", "fastp"}, {"resources", "lots"}},
       Json{{"id", 7}, {"tool", "fastp"}},
       Json{{"id", "bad-elsewhere"}, {"server_id", "srv_2"}, {"resources", "lots"}},
       EncodeValue(RemoteJob{.ID = "plain", .Tool = "fastp", .Inputs = {serve("plain.fastq", reads)}})});
  // Scripted directly because offer() takes RemoteJob values, and those cannot hold an ID of 7 or
  // a text where the resources belong.
  backend_.On("GET", "/v1/servers/srv_1/jobs", 200, EncodeCompact(list));
  for (const char* id : {"far-expiry", "bad-resources", "bad-elsewhere", "plain"}) answerCallbacks(id);

  EXPECT_EQ(pass(), "");
  EXPECT_EQ(sent("far-expiry", "accept").size(), 1u);
  EXPECT_EQ(sent("plain", "accept").size(), 1u);
  auto fails = sent("bad-resources", "fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["status"], "rejected");
  // Just the start of the message is fixed; the details after it are left open.
  EXPECT_TRUE(fails[0]["error"].get<std::string>().starts_with(
      "invalid remote job: json: cannot unmarshal string"))
      << fails[0];
  // Its server ID can still be read although its resources cannot, and that is enough to leave the
  // job to the other node without a report.
  EXPECT_TRUE(sent("bad-elsewhere", "fail").empty());
  ASSERT_EQ(store_->List().size(), 2u);
  auto kept = store_->Get("far-expiry");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RemoteJob.Inputs.at(0).ExpiresAt, kLatestTime);
}

TEST_F(WorkerTest, CompletedJobUploadsTheRequestedOutputsInOrder) {
  start();
  pair();
  const std::string reads = jobengine::testing::fastqReads(8);
  RemoteJob job{.ID = "rjob_1", .ServerID = "srv_1", .Tool = "fastp",
                .Inputs = {serve("sample.fastq", reads)},
                .Resources = {.Threads = 1, .MemoryBytes = kGiB, .StorageBytes = 64 * kMiB}};
  const std::vector<std::string> names = {"fastp.json", "manifest.json", "output.fastq",
                                          "fastp.html", "fastp.log"};
  for (const auto& name : names) {
    job.Outputs.push_back({.Name = name, .UploadURL = backend_.URL() + "/up/" + name,
                           .ExpiresAt = clock_.Now() + 1h});
    backend_.On("PUT", "/up/" + name, 200, "");
  }
  offer({job});
  answerCallbacks("rjob_1");

  EXPECT_EQ(pass(), "");
  auto accepted = sent("rjob_1", "accept");
  ASSERT_EQ(accepted.size(), 1u);
  const std::string local = accepted[0]["local_job_id"];
  EXPECT_TRUE(local.starts_with("job-fastp-"));
  EXPECT_EQ(accepted[0]["status"], "accepted");
  auto m = store_->Get("rjob_1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LocalJobID, local);
  EXPECT_TRUE(m->Accepted);
  EXPECT_EQ(lifecycle_, std::vector<std::string>{"remote jobs: rjob_1 taken on as job " + local});
  EXPECT_EQ(m->LastLocalStatus, "queued");
  EXPECT_EQ(m->BackendURL, backend_.URL());
  EXPECT_EQ(m->RemoteJob.WorkspaceID, "remote");
  EXPECT_EQ(m->RemoteJob.ProjectID, "default");
  auto file = sys::ReadFile(dataDir() + "/remote-jobs.json");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"local_job_id\": \"" + local + "\""), std::string::npos);
  jobengine::Metadata rec = status(local);
  EXPECT_EQ(rec.Resources.Threads, 1);
  EXPECT_EQ(rec.Resources.StorageBytes, 64 * kMiB);
  EXPECT_EQ(rec.OriginalInput, "sample.fastq");
  EXPECT_TRUE(leftovers().empty());

  // The job runs to its end between two passes: no progress for what was
  // missed, one complete report.
  ASSERT_EQ(waitEnded(local).Status, "completed");
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(sent("rjob_1", "progress").empty());
  auto completes = sent("rjob_1", "complete");
  ASSERT_EQ(completes.size(), 1u);
  Json done = completes[0];
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["local_job_id"], local);
  EXPECT_EQ(done["result"]["workspace_id"], "remote");
  EXPECT_EQ(done["result"]["project_id"], "default");
  EXPECT_EQ(done["result"]["manifest"]["job_id"], local);

  auto puts = backend_.Requests();
  std::erase_if(puts, [](const auto& r) { return r.method != "PUT"; });
  ASSERT_EQ(puts.size(), names.size());
  std::string jobDir = rec.WorkspacePath;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(puts[i].path, "/up/" + names[i]);
    std::string path = names[i] == "manifest.json" ? jobDir + "/manifest.json"
                                                   : jobDir + "/outputs/" + names[i];
    auto content = sys::ReadFile(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(puts[i].body, *content);
    EXPECT_EQ(puts[i].headers.Get("X-ZAVIK-SHA256"), sha256(*content));
    EXPECT_EQ(puts[i].headers.Get("Content-Type"), "application/octet-stream");
    Json up = done["uploaded"][i];
    EXPECT_EQ(up["name"], names[i]);
    EXPECT_EQ(up["sha256"], sha256(*content));
    EXPECT_EQ(up["size_bytes"], content->size());
  }
  EXPECT_TRUE(store_->Get("rjob_1")->TerminalReported);
  EXPECT_EQ(store_->Get("rjob_1")->LastLocalStatus, "completed");

  // Reported: nothing more, however often the job is seen.
  size_t before = backend_.Requests().size();
  EXPECT_EQ(pass(), "");
  auto after = backend_.Requests();
  ASSERT_EQ(after.size(), before + 1);  // the poll only
  EXPECT_EQ(after.back().method, "GET");
}

// End reports of one completed job seen through several mappings, as a
// restarted daemon finds them in its file.
TEST_F(WorkerTest, EndReportOutcomes) {
  start();
  pair();
  // Submitted straight to the engine, which is why the reports below carry the workspace "local"
  // and not "remote". One finished job serves many mappings, since the outcomes differ just in the
  // outputs requested.
  const std::string local = submit(*engine_, jobengine::testing::makeRequest(1, kGiB, 64 * kMiB));
  ASSERT_EQ(waitEnded(local).Status, "completed");
  for (const char* name : {"fastp.json", "fastp.log"}) {
    backend_.On("PUT", std::string("/up/") + name, 200, "");
  }
  // The spaces and newline round the text are deliberate: the expected error repeats the body as
  // it came, untrimmed.
  backend_.On("PUT", "/broken/fastp.json", 500, " disk full \n");

  // Builds an output without an expiry, and such outputs are uploaded, so a missing time does not
  // count as expired.
  auto out = [&](const std::string& name, const std::string& path = "/up/") {
    return RemoteOutput{.Name = name, .UploadURL = backend_.URL() + path + name};
  };
  struct Case {
    std::string id;
    std::vector<RemoteOutput> outputs;
    std::string action;  // the end report sent
    std::string error;   // its error, for a fail report
    std::vector<std::string> uploaded;
  };
  // A good output one second past its expiry. It is requested second, so the first upload has
  // already gone out when the expiry is found.
  RemoteOutput expired = out("fastp.log");
  expired.ExpiresAt = clock_.Now() - 1s;
  RemoteOutput foreign = out("fastp.json");
  foreign.UploadURL = "https://objects.example:8080/fastp.json";
  // A fail report lists no uploads, even where an earlier output did go out, as in "not-produced"
  // and "expired".
  std::vector<Case> cases = {
      {"none-requested", {}, "complete", "", {}},
      {"two", {out("fastp.log"), out("fastp.json")}, "complete", "", {"fastp.log", "fastp.json"}},
      {"not-produced", {out("fastp.json"), out("nope")}, "fail",
       "result upload failed: requested output nope was not produced", {}},
      {"expired", {out("fastp.json"), expired}, "fail",
       "result upload failed: upload URL for fastp.log has expired", {}},
      {"foreign", {foreign}, "fail",
       "result upload failed: upload URL for fastp.json rejected: origin is not the configured "
       "backend or a trusted object-storage origin",
       {}},
      {"unnamed", {RemoteOutput{.UploadURL = backend_.URL() + "/up/x"}}, "fail",
       "result upload failed: invalid remote output specification", {}},
      {"refused", {out("fastp.json", "/broken/")}, "fail",
       "result upload failed: upload fastp.json: backend HTTP 500:  disk full \n", {}},
  };
  // "https" against an "http" origin of the same host and port.
  cfg_.TrustedObjectStorageOrigins = std::vector<std::string>{"http://objects.example:8080"};
  for (const auto& c : cases) {
    answerCallbacks(c.id);
    // Stored directly, as if an earlier run had taken the job. The slash after the backend's URL
    // must not stop the mapping from matching the current pairing, and Accepted keeps a second
    // accept from being sent.
    ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = c.id, .LocalJobID = local,
                                    .RemoteJob = {.ID = c.id, .Outputs = c.outputs},
                                    .BackendURL = backend_.URL() + "/", .ServerID = "srv_1",
                                    .Accepted = true, .LastLocalStatus = "queued"}));
  }
  // Six uploading mappings: more than run at once, so a second pass ends them.
  static_assert(kMaxTransfers < 6);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(pass(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(sent(c.id, "progress").empty());
    auto reports = sent(c.id, c.action);
    // Exactly one report over both passes: a mapping finished in the first must be left alone in
    // the second.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(sent(c.id, c.action == "fail" ? "complete" : "fail").size(), 0u);
    EXPECT_EQ(reports[0]["status"], c.action == "fail" ? "failed" : "completed");
    // A complete report may leave the error out, so the empty default lets one comparison cover
    // both kinds.
    EXPECT_EQ(reports[0].value("error", ""), c.error);
    EXPECT_EQ(reports[0]["result"]["workspace_id"], "local");
    std::vector<std::string> uploaded;
    for (const auto& u : reports[0].value("uploaded", Json::array())) uploaded.push_back(u["name"]);
    EXPECT_EQ(uploaded, c.uploaded);
    auto m = store_->Get(c.id);
    EXPECT_TRUE(m->TerminalReported);
    EXPECT_EQ(m->LastLocalStatus, "completed");
  }
  // Outputs before the failing one went out; the one after a refusal did not.
  EXPECT_EQ(backend_.Requests("PUT", "/up/fastp.json").size(), 3u);  // two, not-produced, expired
  // Sent by "two" alone; the expired one was stopped before its request.
  EXPECT_EQ(backend_.Requests("PUT", "/up/fastp.log").size(), 1u);

  // A run that failed goes out through the fail report with its error.
  const std::string broken =
      submit(*engine_, jobengine::testing::makeRequest(1, kGiB, 64 * kMiB), "not reads\n");
  jobengine::Metadata failed = waitEnded(broken);
  ASSERT_EQ(failed.Status, "failed");
  // Without this, two empty texts would pass as equal in the comparison further down.
  ASSERT_FALSE(failed.Error.empty());
  answerCallbacks("failed-run");
  // It asks for fastp.log, but nothing is uploaded for a failed run. The upload count at the end
  // of this test would be one higher if it were.
  ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = "failed-run", .LocalJobID = broken,
                                  .RemoteJob = {.ID = "failed-run", .Outputs = {out("fastp.log")}},
                                  .BackendURL = backend_.URL(), .ServerID = "srv_1",
                                  .Accepted = true, .LastLocalStatus = "running"}));
  EXPECT_EQ(pass(), "");
  auto failReports = sent("failed-run", "fail");
  ASSERT_EQ(failReports.size(), 1u);
  EXPECT_EQ(failReports[0]["status"], "failed");
  EXPECT_EQ(failReports[0]["error"], failed.Error);
  EXPECT_FALSE(failReports[0].contains("result"));
  EXPECT_TRUE(store_->Get("failed-run")->TerminalReported);

  // A complete report the backend does not take is repeated, uploads
  // included, until it is taken; then nothing more.
  answerCallbacks("flaky");
  // Must follow answerCallbacks, which would otherwise put the good answer back.
  backend_.On("POST", "/v1/jobs/flaky/complete", 503, "later");
  // The last known status is already "completed" while TerminalReported is unset. The end report
  // is still due, so it must hang on the flag and not on a change of status.
  ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = "flaky", .LocalJobID = local,
                                  .RemoteJob = {.ID = "flaky", .Outputs = {out("fastp.log")}},
                                  .BackendURL = backend_.URL(), .ServerID = "srv_1",
                                  .Accepted = true, .LastLocalStatus = "completed"}));
  // Each pass uses a new worker, so the repetition comes from the stored mapping and not from a
  // retry kept in memory.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pass(), "remote jobs: terminal callback flaky: backend HTTP 503: later\n");
  }
  EXPECT_FALSE(store_->Get("flaky")->TerminalReported);
  backend_.On("POST", "/v1/jobs/flaky/complete", 200, "{}");
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(pass(), "");
  // Two refused attempts and the one that was taken; the fourth pass adds none.
  EXPECT_EQ(sent("flaky", "complete").size(), 3u);
  // One upload from the case "two" and one for each of the three attempts at "flaky".
  EXPECT_EQ(backend_.Requests("PUT", "/up/fastp.log").size(), 1u + 3u);
  EXPECT_TRUE(store_->Get("flaky")->TerminalReported);
}

TEST_F(WorkerTest, MappingsOfOtherPairingsAndMissingRecords) {
  start();
  pair();
  // Every mapping points to a local job that does not exist. One the worker looks at must
  // therefore produce a fail report, and silence means it was passed over.
  auto put = [&](const std::string& id, const std::string& backendURL,
                 const std::string& server) {
    answerCallbacks(id);
    ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = id, .LocalJobID = "job-fastp-gone",
                                    .BackendURL = backendURL, .ServerID = server}));
  };
  put("other-backend", "http://127.0.0.1:1", "srv_1");
  put("other-server", backend_.URL(), "srv_2");
  put("no-backend", "", "srv_1");
  // Differs from the configured backend just by its trailing slashes, so it counts as this
  // pairing's mapping.
  put("gone", backend_.URL() + "///", "srv_1");
  // Taken before the clock moves, so a later write of the mapping would show as a stamp one second
  // newer.
  Time stamp = store_->Get("gone")->UpdatedAt;
  clock_.Advance(1s);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(pass(), "");
  for (const char* id : {"other-backend", "other-server", "no-backend"}) {
    for (const char* action : {"accept", "progress", "complete", "fail"}) {
      EXPECT_TRUE(sent(id, action).empty()) << id << " " << action;
    }
  }
  // A record that cannot be read is reported failed on every pass, and the
  // mapping stays as it was.
  auto fails = sent("gone", "fail");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[1]["status"], "failed");
  EXPECT_EQ(fails[1]["local_job_id"], "job-fastp-gone");
  EXPECT_TRUE(fails[1]["error"].get<std::string>().starts_with("local job state missing: open "))
      << fails[1];
  // The mapping was not yet accepted, but the missing record is found first, so no accept goes out
  // for a job that cannot be run.
  EXPECT_TRUE(sent("gone", "accept").empty());
  EXPECT_EQ(store_->Get("gone")->UpdatedAt, stamp);
  EXPECT_FALSE(store_->Get("gone")->Accepted);
}

TEST_F(WorkerTest, ProgressCancellationAndRestart) {
  // Called before start() so that the run is held from the beginning. The job then stays "running"
  // until it is cancelled, and the passes in between see a steady state.
  holdRuns();
  start();
  pair();
  RemoteJob job{.ID = "rjob_2", .Tool = "fastp",
                .Inputs = {serve("held.fastq", jobengine::testing::fastqReads(4))},
                .WorkspaceID = "lab", .ProjectID = "run1",
                .Resources = {.StorageBytes = 64 * kMiB}};
  offer({job});
  answerCallbacks("rjob_2");
  // The accept is lost after the local job was submitted. The mapping must be kept all the same,
  // or the next pass would download and submit the job a second time.
  backend_.On("POST", "/v1/jobs/rjob_2/accept", 502, "bad gateway");
  EXPECT_EQ(pass().find("remote jobs: accept callback rjob_2: backend HTTP 502: bad gateway\n"),
            0u);
  auto m = store_->Get("rjob_2");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Accepted);
  const std::string local = m->LocalJobID;
  // Makes sure the next pass finds "running" where the mapping says "queued"; otherwise there
  // might be no progress to report.
  waitStatus(local, "running");

  // A restarted daemon reads the mapping back and goes on with it: the
  // accept again, then the progress it missed.
  auto reopened = Store::Open(dataDir(), clock_);
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  // Makes the accept succeed from here on. The failing progress answer has to be set afterwards,
  // since this call scripts that one too.
  answerCallbacks("rjob_2");
  backend_.On("POST", "/v1/jobs/rjob_2/progress", 500, "oops");
  EXPECT_EQ(pass(), "remote jobs: progress callback rjob_2: backend HTTP 500: oops\n");
  EXPECT_EQ(sent("rjob_2", "accept").size(), 2u);
  auto progress = sent("rjob_2", "progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["status"], "running");
  EXPECT_EQ(progress[0]["local_job_id"], local);
  m = store_->Get("rjob_2");
  EXPECT_TRUE(m->Accepted);
  // The new status is stored although its report failed. This is why the progress is not repeated:
  // the next pass sees no change.
  EXPECT_EQ(m->LastLocalStatus, "running");
  // A failed progress report is not repeated; the accept is not either.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(sent("rjob_2", "progress").size(), 1u);
  EXPECT_EQ(sent("rjob_2", "accept").size(), 2u);
  EXPECT_EQ(backend_.Requests("GET", "/objects/held.fastq").size(), 1u);  // seen, not taken again

  ASSERT_FALSE(engine_->Cancel(local).error);
  // Waiting for the end keeps the next pass from meeting a job that is still being stopped.
  ASSERT_EQ(waitEnded(local).Status, "cancelled");
  EXPECT_EQ(pass(), "");
  auto fails = sent("rjob_2", "fail");
  ASSERT_EQ(fails.size(), 1u);
  // There is no callback named for cancellation: it goes out through "fail", and the status field
  // tells it from a failed run.
  EXPECT_EQ(fails[0]["status"], "cancelled");
  EXPECT_EQ(fails[0]["error"], "cancelled by administrator");
  EXPECT_TRUE(store_->Get("rjob_2")->TerminalReported);
}

// A stop during a transfer ends the pass without a word to the backend:
// the job stays offered and is taken whole by the next run.
TEST_F(WorkerTest, StopDuringDownloadReportsNothingAndLeavesNothing) {
  start();
  pair();
  // Holds the backend's answer back for as long as the test wants, so the stop is certain to fall
  // within the transfer.
  std::atomic<bool> release = false;
  backend_.On("GET", "/objects/slow.fastq", [&](const auto&, http::Response& res) {
    while (!release) std::this_thread::sleep_for(10ms);
    res.SetContent("@r\nA\n+\nI\n", "text/plain");
  });
  offer({RemoteJob{.ID = "rjob_3", .Tool = "fastp",
                   .Inputs = {{.Name = "slow.fastq",
                               .DownloadURL = backend_.URL() + "/objects/slow.fastq"}}}});
  answerCallbacks("rjob_3");
  std::stop_source stop;
  // Built here instead of through pass(), which drains at once and would wait for an answer that
  // is not released until later.
  Worker worker(cfg_, "0.5.1", engine_.get(), store_.get(), workerEnv());
  worker.once(stop.get_token());  // the download goes on after the pass
  ASSERT_TRUE(backend_.WaitForRequests(2));  // the poll and the download
  // The file exists before any of the body has arrived, so the stop has something to clean up.
  EXPECT_EQ(leftovers().size(), 1u);
  EXPECT_TRUE(leftovers()[0].starts_with(".partial-remote-input-"));
  // The stop must come before Drain, and Drain must return while the server is still holding its
  // answer: the token given to once() has to break off the transfer itself.
  stop.request_stop();
  worker.Drain();
  // Lets the handler finish after the worker has given up, so that no server thread is left
  // waiting.
  release = true;
  EXPECT_TRUE(sent("rjob_3", "fail").empty());
  EXPECT_TRUE(store_->List().empty());
  EXPECT_TRUE(jobsDirEntries().empty()) << ::testing::PrintToString(jobsDirEntries());
}

// A daemon killed after the local submission and before the mapping was
// stored: the next start restores the mapping from the recorded submission
// instead of taking the job again. A submission killed before its job got
// its name is forgotten, and its job is taken as new.
TEST_F(WorkerTest, SubmissionCutOffFromItsMappingIsRestoredNotTakenAgain) {
  start();
  pair();
  RemoteJob job{.ID = "rjob_c", .Tool = "fastp",
                .Inputs = {serve("c.fastq", jobengine::testing::fastqReads(4))},
                .Resources = {.StorageBytes = 64 * kMiB}};
  RemoteJob fresh{.ID = "rjob_d", .Tool = "fastp",
                  .Inputs = {serve("d.fastq", jobengine::testing::fastqReads(4))},
                  .Resources = {.StorageBytes = 64 * kMiB}};
  offer({job});
  answerCallbacks("rjob_c");
  answerCallbacks("rjob_d");
  // The mapping's write fails as the kill would have cut it.
  const std::string blocker = dataDir() + "/remote-jobs.json";
  // A directory where the mapping file belongs makes its write fail, while the downloads, the
  // engine and the record of submissions go on working.
  ASSERT_TRUE(std::filesystem::create_directories(blocker));
  EXPECT_TRUE(pass().starts_with("remote jobs: persist mapping rjob_c: ")) ;
  ASSERT_EQ(downloads("c.fastq"), 1u);
  std::vector<std::string> local = jobsDirEntries();
  // The engine has the job although no mapping was stored, and its directory name is the local ID
  // that the restored mapping must carry.
  ASSERT_EQ(local.size(), 1u);
  std::filesystem::remove(blocker);

  // The restart: only the files are left. A submission recorded for a
  // job that never got its name is there too.
  ASSERT_TRUE(store_->RecordSubmission(
      Mapping{.RemoteJobID = "rjob_d", .LocalJobID = "job-fastp-20300101T000000.000000000Z",
              .RemoteJob = fresh, .BackendURL = backend_.URL(), .ServerID = "srv_1"}));
  // A new store knows just what is on disk. The checks after it show the state to recover from: no
  // mapping for the first job, but a recorded submission for each.
  auto reopened = Store::Open(dataDir(), clock_);
  ASSERT_TRUE(reopened);
  store_ = std::move(*reopened);
  ASSERT_FALSE(store_->Get("rjob_c"));
  ASSERT_EQ(store_->Submissions().size(), 2u);
  offer({job, fresh});

  EXPECT_EQ(pass(), "remote jobs: restored the mapping of rjob_c to local job " + local[0] + "\n");
  // Still one download, so the offered job was matched with its recorded submission before it was
  // examined as new.
  EXPECT_EQ(downloads("c.fastq"), 1u);
  auto m = store_->Get("rjob_c");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LocalJobID, local[0]);
  EXPECT_TRUE(m->Accepted);
  // The default is present although the offer lacks it, so the submission was recorded with the
  // job as completed by the worker, and the mapping is restored from that record.
  EXPECT_EQ(m->RemoteJob.WorkspaceID, "remote");
  auto accepts = sent("rjob_c", "accept");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0]["local_job_id"], local[0]);
  // The other is taken as new, and nothing is left recorded.
  EXPECT_EQ(downloads("d.fastq"), 1u);
  ASSERT_TRUE(store_->Get("rjob_d"));
  // The recorded name belonged to no job and is not used again; the new submission brings its own.
  EXPECT_NE(store_->Get("rjob_d")->LocalJobID, "job-fastp-20300101T000000.000000000Z");
  EXPECT_EQ(jobsDirEntries().size(), 2u);
  EXPECT_TRUE(store_->Submissions().empty());
  // The record is emptied on disk as well. An entry left behind would be looked at again after the
  // next restart.
  EXPECT_EQ(sys::ReadFile(dataDir() + "/remote-submissions.json").value_or(""), "[]\n");

  // Seen again: nothing taken again.
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(downloads("c.fastq") + downloads("d.fastq"), 2u);
}

TEST_F(WorkerTest, PrunesMappingsReportedLongAgo) {
  // pair() is left out on purpose: pruning does not depend on credentials.
  start();
  ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = "old", .LocalJobID = "job-fastp-a",
                                  .TerminalReported = true}));
  ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = "open", .LocalJobID = "job-fastp-b"}));
  // One second short of the limit, so both mappings stay. The two seconds added later put the age
  // one second past it.
  clock_.Advance(kReportedRetention - 1s);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(store_->List().size(), 2u);
  clock_.Advance(2s);
  EXPECT_EQ(pass(), "");
  EXPECT_FALSE(store_->Get("old"));
  // Just as old, but its end was not reported. Age alone must not remove it, or the backend would
  // not hear how the job ended.
  EXPECT_TRUE(store_->Get("open"));
}

// A trickling input holds neither the polls nor the reports of other jobs,
// and the low-speed limit cuts it off with a message naming its host.
TEST_F(WorkerTest, SlowDownloadNeitherHoldsThePassesNorLastsLong) {
  start();
  pair();
  backend::testing::TricklingServer objects(std::string(400, '@'), 50ms);
  // Takes the place of the fixture's origins, so that the trickling server's URL is not refused
  // before the download starts.
  cfg_.TrustedObjectStorageOrigins = std::vector<std::string>{objects.URL()};
  offer({RemoteJob{.ID = "rjob_slow", .Tool = "fastp",
                   .Inputs = {{.Name = "slow.fastq", .DownloadURL = objects.URL() + "/slow"}}}});
  answerCallbacks("rjob_slow");
  // A finished job whose report is due while the other input is still coming in. Its mapping is
  // stored later, so the first pass cannot report it.
  const std::string local = submit(*engine_, jobengine::testing::makeRequest(1, kGiB, 64 * kMiB));
  ASSERT_EQ(waitEnded(local).Status, "completed");
  answerCallbacks("done");

  // Waits in real time, at most about 1000 times 10 ms or ten seconds, because the transfer runs
  // on real sockets while the passes run on the fake clock. The last evaluation gives the result.
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  Worker worker(cfg_, "0.5.1", engine_.get(), store_.get(), workerEnv());
  // Set before Run starts its first transfer. Three seconds is long enough for the next pass to
  // fall within the transfer and short enough for the ten-second waits below.
  worker.SetTransferLowSpeed({.BytesPerSecond = 100, .Time = 3s});
  ::testing::internal::CaptureStderr();
  std::jthread loop([&](std::stop_token stop) { worker.Run(stop); });
  // Proves that the first pass has begun the download, so everything stored from here on belongs
  // to the next one.
  ASSERT_TRUE(waitFor([&] { return objects.Connections() == 1; }));

  // The next tick polls and reports while the input trickles in.
  ASSERT_TRUE(store_->Put(Mapping{.RemoteJobID = "done", .LocalJobID = local,
                                  .BackendURL = backend_.URL(), .ServerID = "srv_1",
                                  .Accepted = true, .LastLocalStatus = "queued"}));
  // The loop must be asleep before the clock moves. Advanced earlier, the clock could pass before
  // the sleep begins, and the loop would then wait for a tick that does not come.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(kPassInterval);
  EXPECT_TRUE(waitFor([&] { return sent("done", "complete").size() == 1; }));
  EXPECT_TRUE(waitFor([&] { return backend_.Requests("GET", "/v1/servers/srv_1/jobs").size() == 2; }));

  ASSERT_TRUE(waitFor([&] { return sent("rjob_slow", "fail").size() == 1; }));
  loop.request_stop();
  // Joined before the captured log is read, so that no thread is still writing to it.
  loop.join();
  EXPECT_EQ(withoutStamps(::testing::internal::GetCapturedStderr()), "");
  Json fail = sent("rjob_slow", "fail")[0];
  EXPECT_EQ(fail["status"], "rejected");
  // The message names the host with its port, which is the URL without its scheme.
  const std::string host = objects.URL().substr(std::string("http://").size());
  EXPECT_EQ(fail["error"], "input download failed: Get \"" + objects.URL() +
                               "/slow\": transfer with " + host +
                               " too slow: under 100 bytes/s for 3 s");
  // Reported while the transfer ran, not after it.
  auto all = backend_.Requests();
  // Index of the first request with this path, or the size of the list if there is none. The waits
  // above have already seen both reports, so the comparison cannot pass because one is missing.
  auto at = [&](const std::string& path) {
    return std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.path == path; }) -
           all.begin();
  };
  EXPECT_LT(at("/v1/jobs/done/complete"), at("/v1/jobs/rjob_slow/fail"));
  // The transfer that was cut off is not tried again within the same run.
  EXPECT_EQ(objects.Connections(), 1);
  EXPECT_FALSE(store_->Get("rjob_slow"));
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(WorkerTest, RunPassesAtOnceThenEveryFiveSeconds) {
  pair();
  start();
  std::stop_source stop;
  Worker worker(cfg_, "0.5.1", engine_.get(), store_.get(), workerEnv());
  std::thread loop([&] { worker.Run(stop.get_token()); });
  // Reached without moving the clock, so the first pass does not wait for an interval.
  ASSERT_TRUE(backend_.WaitForRequests(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(4s);
  // After four of the five seconds the loop must still be asleep. Waiting for the sleeper first
  // gives a pass that came too early the chance to show in the count.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(backend_.Requests().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(backend_.WaitForRequests(2));
  // The clock stands still from here, so join() returns only if the stop itself wakes the sleeping
  // loop.
  stop.request_stop();
  loop.join();

  // Without an engine or a store there is nothing to do.
  Worker(cfg_, "0.5.1", nullptr, store_.get(), workerEnv()).Run(stop.get_token());
  EXPECT_EQ(backend_.Requests().size(), 2u);
}

}  // namespace
}  // namespace zavik::remoteworker
