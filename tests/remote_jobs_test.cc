// Remote jobs through the real zavik-server: a shutdown in the middle of a
// download and of an upload loses nothing, and the whole road against the
// real development backend, with fastp run through the Apptainer stand-in.
#include <signal.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "backend/records.h"
#include "backend/testing/fake_backend.h"
#include "base/json.h"
#include "identity/credentials.h"
#include "sys/file.h"
#include "sys/sha256.h"
#include "testing/daemon.h"
#include "testing/loop_mount.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

using backend::testing::FakeBackend;
using namespace std::chrono_literals;

constexpr char kFastq[] =
    "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@r2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

std::string sha256(std::string_view data) {
  sys::Sha256 h;
  h.Update(data);
  return h.Hex();
}

// Polls pred every 100 ms, up to limit.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  // The steady clock keeps the limit right when the system time is changed.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

class RemoteJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 256 << 20 is 268435456 bytes, room for the 64 MiB storage policy set in prepareNode.
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    JobTools tools = WriteJobTools(dir_);
    bin_ = tools.bin;
    manifest_ = tools.manifest;
    data_ = dir_.path() + "/data";
    port_ = FreePort();
  }
  void TearDown() override {
    // Tests may have stopped or killed the daemon already, so only a running one is asked for exit
    // status 0. The reset then drops it before the members it depends on, the mount among them,
    // are destroyed.
    if (daemon_ && daemon_->Running()) EXPECT_EQ(daemon_->Stop(SIGTERM), 0) << daemon_->Log();
    daemon_.reset();
  }

  // Starts a daemon (again) on the same data directory, talking to backendURL.
  void startDaemon(const std::string& backendURL) {
    // The old daemon's log has to be saved before its object is replaced below; allLogs joins it
    // with the current one, so a search spans restarts.
    if (daemon_) logs_ += daemon_->Log();
    std::string cfg = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, data_,
                                     ", \"api_base_url\": \"" + backendURL +
                                         "\", \"tools_manifest\": \"" + manifest_ + "\""));
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", cfg},
                   {"PATH=" + bin_ + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  // Storage, policy and the fastp image, through the local API.
  void prepareNode() {
    ASSERT_EQ(Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}")
                  .status,
              200);
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296, "storage_bytes": 67108864, "max_concurrent_jobs": 1})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto pull = Request(port_, "POST", "/v1/containers/fastp/pull");
    ASSERT_EQ(pull.status, 200) << pull.body;
  }
  // Names with a leading dot in the jobs directory are submissions not yet finished, such as a
  // partly downloaded input; job directories have plain names.
  std::vector<std::string> hiddenInJobs() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(fs_->MountPoint() + "/jobs")) {
      std::string name = e.path().filename();
      if (name.starts_with(".")) out.push_back(name);
    }
    return out;
  }
  std::string allLogs() const { return logs_ + (daemon_ ? daemon_->Log() : ""); }

  TempDir dir_;
  std::unique_ptr<LoopMount> fs_;
  std::string bin_, manifest_, data_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
  std::string logs_;  // of the daemons stopped so far
};

TEST_F(RemoteJobsTest, ShutdownMidDownloadAndMidUploadLosesNothing) {
  FakeBackend backend;
  // Gates read by the backend's handlers: while one is true, the matching transfer has reached the
  // backend but gets no answer. That pins the daemon at a known step without depending on timing.
  std::atomic<bool> holdDownload = true, holdUpload = true;
  backend.On("GET", "/objects/in.fastq", [&](const auto&, http::Response& res) {
    while (holdDownload) std::this_thread::sleep_for(10ms);
    res.SetContent(kFastq, "application/octet-stream");
  });
  for (const char* name : {"fastp.json", "manifest.json"}) {
    backend.On("PUT", std::string("/up/") + name, [&](const auto&, http::Response& res) {
      while (holdUpload) std::this_thread::sleep_for(10ms);
      res.SetContent("", "text/plain");
    });
  }
  // The fail route is scripted as well, though no report is expected there: the test asserts that
  // its count stays 0.
  for (const char* action : {"accept", "progress", "complete", "fail"}) {
    backend.On("POST", std::string("/v1/jobs/rjob_1/") + action, 200, R"({"ok":true})");
  }
  backend::RemoteJob job{
      .ID = "rjob_1", .ServerID = "srv_1", .Tool = "fastp",
      .Inputs = {{.Name = "in.fastq", .DownloadURL = backend.URL() + "/objects/in.fastq",
                  .SHA256 = sha256(kFastq), .SizeBytes = static_cast<int64_t>(strlen(kFastq))}},
      .Outputs = {{.Name = "fastp.json", .UploadURL = backend.URL() + "/up/fastp.json"},
                  {.Name = "manifest.json", .UploadURL = backend.URL() + "/up/manifest.json"}},
      .Resources = {.Threads = 1, .MemoryBytes = 2ull << 30, .StorageBytes = 32ull << 20}};
  // The list offers the same job at every poll, even after it was accepted or completed. Not
  // running it twice is therefore up to the daemon's own records.
  backend.On("GET", "/v1/servers/srv_1/jobs", 200,
             EncodeCompact(EncodeValue(std::vector<backend::RemoteJob>{job})));
  // Requests are counted as they arrive, even while their handler is still held. Waiting for an
  // exact count also means that an unexpected extra request makes the wait time out.
  auto count = [&](const std::string& method, const std::string& path) {
    return backend.Requests(method, path).size();
  };

  startDaemon(backend.URL());
  prepareNode();
  ASSERT_FALSE(HasFatalFailure());
  // Not paired yet: the node never calls the backend.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(backend.Requests().empty());
  // Saved while the daemon runs, so it has to notice the credentials by itself and start asking
  // for jobs.
  ASSERT_TRUE(identity::SaveCredentials(
      data_, identity::Credentials{.ServerID = "srv_1", .AccessToken = "tok"}));

  // Stopped while the input arrives: within the grace, with nothing said
  // to the backend.
  ASSERT_TRUE(eventually([&] { return count("GET", "/objects/in.fastq") == 1; }, 60s))
      << allLogs();
  EXPECT_EQ(hiddenInJobs().size(), 1u);
  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0);
  // The download is held open until later: a daemon that waited for it
  // would not stop at all. The bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);

  // Killed while the input arrives: the half-downloaded input stays behind
  // until the next start removes it.
  startDaemon(backend.URL());
  ASSERT_TRUE(eventually([&] { return count("GET", "/objects/in.fastq") == 2; }, 60s))
      << allLogs();
  // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137. SIGKILL
  // cannot be caught, so no cleanup runs and the partial input must still be there.
  EXPECT_EQ(daemon_->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(hiddenInJobs().size(), 1u);
  // Accept is sent only once the input has arrived, so two interrupted downloads must have
  // reported neither acceptance nor failure.
  EXPECT_EQ(count("POST", "/v1/jobs/rjob_1/fail"), 0u);
  EXPECT_EQ(count("POST", "/v1/jobs/rjob_1/accept"), 0u);

  // Opened before the restart, so the third download is the first to complete.
  holdDownload = false;
  startDaemon(backend.URL());
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/jobs/rjob_1/accept") == 1; }, 60s))
      << allLogs();
  EXPECT_TRUE(hiddenInJobs().empty());
  EXPECT_NE(allLogs().find("job engine: removed the unfinished submission " +
                           fs_->MountPoint() + "/jobs/.partial-remote-input-"),
            std::string::npos)
      << allLogs();

  // Stopped while a result goes out: the next run uploads it again and
  // sends the one complete report.
  ASSERT_TRUE(eventually([&] { return count("PUT", "/up/fastp.json") == 1; }, 90s)) << allLogs();
  EXPECT_EQ(daemon_->Stop(SIGTERM), 0);
  // Opened only after the daemon has gone; earlier, the upload could have finished and the
  // interruption would not be tested.
  holdUpload = false;
  EXPECT_EQ(count("POST", "/v1/jobs/rjob_1/complete"), 0u);
  // What the next start resumes from: the job is accepted, yet its end is still unreported, so the
  // upload must be taken up again without a new download.
  Json stored = *ParseJson(*sys::ReadFile(data_ + "/remote-jobs.json"));
  EXPECT_EQ(stored[0]["terminal_reported"], false);
  EXPECT_EQ(stored[0]["accepted"], true);

  startDaemon(backend.URL());
  ASSERT_TRUE(eventually([&] { return count("POST", "/v1/jobs/rjob_1/complete") == 1; }, 60s))
      << allLogs();
  // Two for fastp.json, the interrupted upload and its repeat. The manifest comes after it and was
  // not begun before the stop, hence one. The three downloads are the stopped, the killed and the
  // completed one; the last restart added none.
  EXPECT_EQ(count("PUT", "/up/fastp.json"), 2u);
  EXPECT_EQ(count("PUT", "/up/manifest.json"), 1u);
  EXPECT_EQ(count("POST", "/v1/jobs/rjob_1/fail"), 0u);
  EXPECT_EQ(count("GET", "/objects/in.fastq"), 3u);
  Json done = *ParseJson(backend.Requests("POST", "/v1/jobs/rjob_1/complete")[0].body);
  ASSERT_EQ(done["uploaded"].size(), 2u);
  EXPECT_EQ(done["uploaded"][0]["name"], "fastp.json");
  EXPECT_EQ(done["uploaded"][1]["name"], "manifest.json");

  auto listed = BodyJson(Request(port_, "GET", "/v1/remote/jobs"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["remote_job_id"], "rjob_1");
  EXPECT_EQ(listed[0]["terminal_reported"], true);
  EXPECT_EQ(listed[0]["last_local_status"], "completed");
  EXPECT_EQ(listed[0]["local_job_id"], done["local_job_id"]);
}

TEST_F(RemoteJobsTest, RoadThroughTheDevelopmentBackend) {
  int backendPort = FreePort();
  std::string origin = "http://127.0.0.1:" + std::to_string(backendPort);
  Daemon backend;
  backend.Start({BinPath("zavik-backend-dev"), "-listen", "127.0.0.1:" + std::to_string(backendPort)},
                {"ZAVIK_DEV_SIGNING_KEY=remote-road-test-key-0123"});
  // The backend is a separate process that needs time to listen; the daemon is started only when
  // it answers.
  ASSERT_TRUE(eventually([&] { return Request(backendPort, "GET", "/dev").status == 200; }, 10s))
      << backend.Log();
  startDaemon(origin);
  prepareNode();
  ASSERT_FALSE(HasFatalFailure());

  // Pairing, approved through the backend's own route.
  ASSERT_EQ(Request(port_, "POST", "/v1/registration/start").status, 200);
  // The code is read from the daemon and handed to the backend, taking the part of the person who
  // approves the pairing.
  std::string code = BodyJson(Request(port_, "GET", "/v1/registration"))["pairing_code"];
  auto authorized = Request(backendPort, "POST", "/dev/authorize", R"({"code":")" + code + R"("})",
                            "Content-Type: application/json\r\n");
  ASSERT_EQ(authorized.status, 200) << authorized.body;
  auto polled = BodyJson(Request(port_, "POST", "/v1/registration/poll"));
  ASSERT_EQ(polled["status"], "authorized") << polled;

  auto created = Request(backendPort, "POST", "/dev/jobs/fastp",
                         R"({"threads":1,"memory_bytes":2147483648,"storage_bytes":33554432})",
                         "Content-Type: application/json\r\n");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = BodyJson(created)["id"];

  // Kept outside the lambda so that a timeout can print the last state seen. It is null until the
  // job is listed, and value() throws on null, so is_object is tested first.
  Json job;
  ASSERT_TRUE(eventually([&] {
    for (const auto& j : BodyJson(Request(backendPort, "GET", "/dev/jobs"))) {
      if (j["id"] == id) job = j;
    }
    return job.is_object() && job.value("status", "") == "completed";
  }, 120s)) << job << allLogs();
  std::string local = job["local_job_id"];
  EXPECT_TRUE(local.starts_with("job-fastp-"));
  EXPECT_EQ(job["result"]["workspace_id"], "remote");
  Json record = BodyJson(Request(port_, "GET", "/v1/jobs/" + local + "/status"));
  EXPECT_EQ(record["status"], "completed");
  const std::string jobDir = record["workspace_path"];
  std::vector<std::string> names;
  for (const auto& up : job["uploaded"]) {
    std::string name = up["name"];
    names.push_back(name);
    // The manifest lies at the top of the job directory, the other results under outputs/. Hash
    // and size are recomputed from these files, so a damaged upload would show.
    auto content = sys::ReadFile(name == "manifest.json" ? jobDir + "/manifest.json"
                                                         : jobDir + "/outputs/" + name);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(up["sha256"], sha256(*content)) << name;
    EXPECT_EQ(up["size_bytes"], content->size()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"output.fastq", "fastp.json", "fastp.html",
                                             "fastp.log", "manifest.json"}));
  // The backend goes first; TearDown then still expects the daemon to exit with 0 while its
  // backend is unreachable.
  backend.Stop(SIGTERM);
}

}  // namespace
}  // namespace zavik::testing
