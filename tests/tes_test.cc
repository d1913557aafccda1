// The Task Execution Service of the real zavik-server, spoken as a TES
// client speaks it: common image names through the catalog's aliases, a
// task of two executors sharing a volume with its output copied out, a
// failing executor, a task the node refuses still listed with its reason,
// lists with views, filters and pages, and a cancel. They need root (loop
// mounts); elsewhere they are skipped.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/version.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/loop_mount.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kTes[] = "/ga4gh/tes/v1";

// One tool whose stand-in image runs host programs, under the names TES
// clients use.
constexpr char kManifest[] = R"({"version": 1, "tools": [
  {"id": "shell", "name": "shell", "enabled": true, "aliases": ["alpine", "ubuntu:20.04"],
   "container": {"image": "docker://registry.example.org/library/shell:1", "version": "1"}}]})";
// The stand-in's images carry these programs.
constexpr char kApptainer[] =
    "#!/bin/sh\nexport ZAVIK_STANDIN_EXECUTABLES=sh,md5sum,sleep\nexec @STANDIN@ \"$@\"\n";

class TesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop mounts";
    auto fs = LoopMount::Create({.size_bytes = 128ull << 20, .mount_point = ""});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
      ASSERT_TRUE(sys::MkdirAll(fs_->MountPoint() + "/" + role));
    }
    ASSERT_TRUE(sys::MkdirAll(share()));
    WriteJobTools(dir_, kApptainer);
    std::string extra = ", \"tools_manifest\": \"" + dir_.Write("tools.json", kManifest) +
                        "\", \"allowed_file_directories\": [\"" + share() + "\"]";
    port_ = FreePort();
    std::string config = dir_.Write("c.json", Daemon::ConfigJson(port_, dir_.Sub("data"), extra));
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config},
                   {"PATH=" + dir_.Sub("bin") + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
    auto storage =
        Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + fs_->MountPoint() + "\"}");
    ASSERT_EQ(storage.status, 200) << storage.body;
    auto policy = Request(port_, "PUT", "/v1/resources",
                          R"({"cpu_threads": 2, "memory_bytes": 4294967296,)"
                          R"( "storage_bytes": 67108864, "max_concurrent_jobs": 2})");
    ASSERT_EQ(policy.status, 200) << policy.body;
    auto pull = Request(port_, "POST", "/v1/containers/shell/pull");
    ASSERT_EQ(pull.status, 200) << pull.body;
  }

  std::string share() const { return dir_.Sub("share"); }

  // POST /tasks; the task's ID, or "" after a failure of the test.
  std::string create(const Json& task) {
    auto r = Request(port_, "POST", std::string(kTes) + "/tasks", task.dump());
    EXPECT_EQ(r.status, 200) << r.body << daemon_->Log();
    std::string id = BodyJson(r).value("id", "");
    EXPECT_TRUE(id.starts_with("job-task-")) << r.body;
    return id;
  }
  Json get(const std::string& id, const std::string& view = "FULL") {
    auto r = Request(port_, "GET", std::string(kTes) + "/tasks/" + id + "?view=" + view);
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJson(r);
  }
  Json list(const std::string& query) {
    auto r = Request(port_, "GET", std::string(kTes) + "/tasks?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJson(r);
  }
  // Polls the task until it is in one of states; its FULL view then.
  Json waitFor(const std::string& id, std::set<std::string> states) {
    Json t;
    for (int i = 0; i < 600; ++i) {
      t = get(id);
      if (states.contains(t.value("state", ""))) return t;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << id << " never reached the state asked: " << t.dump() << daemon_->Log();
    return t;
  }

  TempDir dir_;
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

Json executor(const std::string& image, std::vector<std::string> command) {
  return Json{{"image", image}, {"command", std::move(command)}};
}

// 32 MiB of storage: within the policy's 64 MiB.
Json small() { return Json{{"disk_gb", 1.0 / 32}}; }

TEST_F(TesTest, ServiceInfo) {
  auto r = Request(port_, "GET", std::string(kTes) + "/service-info");
  ASSERT_EQ(r.status, 200) << r.body;
  Json info = BodyJson(r);
  EXPECT_EQ(info["type"], Json::parse(R"({"group": "org.ga4gh", "artifact": "tes", "version": "1.1.0"})"));
  EXPECT_EQ(info["version"], kVersion);
  EXPECT_EQ(info["storage"], Json::array({"file://" + share()}));
  EXPECT_EQ(info["tesResources_backend_parameters"], Json::array({"gpu"}));
  EXPECT_FALSE(info["organization"].value("name", "").empty());
  EXPECT_FALSE(info.value("id", "").empty());
}

// Three tasks: one that completes, one whose executor fails and one the
// node refuses; then the list of them.
TEST_F(TesTest, TasksRunFailAreRefusedAndAreListed) {
  Json good = {
      {"name", "md5-ok"},
      {"tags", {{"suite", "tes"}, {"kind", "ok"}}},
      {"inputs", Json::array({{{"path", "/work/in.txt"}, {"content", "hello tes"}}})},
      {"executors", Json::array({
          executor("alpine", {"sh", "-c", "md5sum < /work/in.txt > /vol/sum && echo summed"}),
          executor("ubuntu:20.04", {"sh", "-c", "cat /vol/sum > /data/out.txt; cat /vol/sum"}),
      })},
      {"outputs", Json::array({{{"path", "/data/out.txt"}, {"url", "file://" + share() + "/out.txt"}}})},
      {"volumes", Json::array({"/vol"})},
      {"resources", {{"cpu_cores", 1}, {"ram_gb", 0.5}, {"disk_gb", 1.0 / 32}}},
  };
  const std::string ok = create(good);
  Json failing = {{"name", "md5-fails"},
                  {"tags", {{"suite", "tes"}, {"kind", "bad"}}},
                  {"executors", Json::array({executor("alpine", {"sh", "-c", "echo no >&2; exit 3"})})},
                  {"resources", small()}};
  const std::string bad = create(failing);
  Json outside = {{"name", "elsewhere"},
                  {"tags", {{"suite", "other"}}},
                  {"executors", Json::array({executor("quay.io/nowhere/tool:1", {"tool"})})}};
  const std::string refused = create(outside);

  Json done = waitFor(ok, {"COMPLETE", "EXECUTOR_ERROR", "SYSTEM_ERROR"});
  ASSERT_EQ(done["state"], "COMPLETE") << done.dump();
  const Json& log = done["logs"][0];
  ASSERT_EQ(log["logs"].size(), 2u) << done.dump();
  EXPECT_EQ(log["logs"][0]["exit_code"], 0);
  EXPECT_EQ(log["logs"][0]["stdout"], "summed\n");
  const std::string sum = "096196f0d319cb23e203f0852a40a6f1  -\n";  // md5sum of "hello tes"
  EXPECT_EQ(log["logs"][1]["stdout"], sum);
  EXPECT_EQ(log["metadata"]["job_id"], ok);
  ASSERT_EQ(log["outputs"].size(), 1u) << done.dump();
  EXPECT_EQ(log["outputs"][0]["url"], "file://" + share() + "/out.txt");
  EXPECT_EQ(log["outputs"][0]["size_bytes"], std::to_string(sum.size()));
  auto copied = sys::ReadFile(share() + "/out.txt");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, sum);

  Json failed = waitFor(bad, {"COMPLETE", "EXECUTOR_ERROR", "SYSTEM_ERROR"});
  EXPECT_EQ(failed["state"], "EXECUTOR_ERROR") << failed.dump();
  EXPECT_EQ(failed["logs"][0]["logs"][0]["exit_code"], 3);
  EXPECT_EQ(failed["logs"][0]["logs"][0]["stderr"], "no\n");

  Json rejected = get(refused);
  EXPECT_EQ(rejected["state"], "SYSTEM_ERROR") << rejected.dump();
  EXPECT_EQ(rejected["name"], "elsewhere");
  ASSERT_EQ(rejected["logs"][0]["system_logs"].size(), 1u) << rejected.dump();
  EXPECT_NE(rejected["logs"][0]["system_logs"][0].get<std::string>().find("not in this node's catalog"),
            std::string::npos)
      << rejected.dump();
  EXPECT_FALSE(get(refused, "BASIC")["logs"][0].contains("system_logs"));

  // Views: MINIMAL is the default.
  Json all = list("");
  ASSERT_EQ(all["tasks"].size(), 3u) << all.dump();
  EXPECT_EQ(all["tasks"][0], Json({{"id", refused}, {"state", "SYSTEM_ERROR"}}));
  Json basic = list("view=BASIC&name_prefix=md5-ok");
  ASSERT_EQ(basic["tasks"].size(), 1u) << basic.dump();
  EXPECT_EQ(basic["tasks"][0]["executors"].size(), 2u);
  EXPECT_FALSE(basic["tasks"][0]["logs"][0]["logs"][0].contains("stdout"));
  EXPECT_EQ(basic["tasks"][0]["logs"][0]["logs"][0]["exit_code"], 0);

  auto idsOf = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& t : page["tasks"]) out.push_back(t["id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(idsOf(list("state=EXECUTOR_ERROR")), Ids{bad});
  EXPECT_EQ(idsOf(list("state=COMPLETE")), Ids{ok});
  EXPECT_EQ(idsOf(list("tag_key=suite&tag_value=tes")), (Ids{bad, ok}));
  EXPECT_EQ(idsOf(list("tag_key=suite")), (Ids{refused, bad, ok}));
  EXPECT_EQ(idsOf(list("tag_key=suite&tag_value=tes&tag_key=kind&tag_value=ok")), Ids{ok});

  // Pages of two, newest first, then the rest.
  Json first = list("page_size=2");
  EXPECT_EQ(idsOf(first), (Ids{refused, bad}));
  ASSERT_TRUE(first.contains("next_page_token")) << first.dump();
  Json second = list("page_size=2&page_token=" + first["next_page_token"].get<std::string>());
  EXPECT_EQ(idsOf(second), Ids{ok});
  EXPECT_FALSE(second.contains("next_page_token"));
  EXPECT_EQ(Request(port_, "GET", std::string(kTes) + "/tasks?page_size=2048").status, 400);

  // Cancelling a task that ended changes nothing.
  auto cancel = Request(port_, "POST", std::string(kTes) + "/tasks/" + ok + ":cancel");
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(BodyJson(cancel), Json::object());
  EXPECT_EQ(get(ok, "MINIMAL")["state"], "COMPLETE");
}

TEST_F(TesTest, CancelOfARunningTask) {
  const std::string id = create({{"name", "sleeper"},
                                 {"executors", Json::array({executor("alpine", {"sleep", "30"})})},
                                 {"resources", small()}});
  waitFor(id, {"RUNNING"});
  auto cancel = Request(port_, "POST", std::string(kTes) + "/tasks/" + id + ":cancel");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_EQ(BodyJson(cancel), Json::object());
  Json t = waitFor(id, {"CANCELED", "COMPLETE", "EXECUTOR_ERROR", "SYSTEM_ERROR"});
  EXPECT_EQ(t["state"], "CANCELED") << t.dump();
  // The local API knows it as any other job.
  Json jobs = BodyJson(Request(port_, "GET", "/v1/jobs"));
  bool listed = false;
  for (const auto& j : jobs) listed = listed || (j.value("id", "") == id && j.value("status", "") == "cancelled");
  EXPECT_TRUE(listed) << jobs.dump();
}

// While the node drains a task waits QUEUED and is cancelled from there;
// what the node cannot run is kept SYSTEM_ERROR with its reason.
TEST_F(TesTest, QueuedCancelAndTheNodesRefusals) {
  auto drain = Request(port_, "POST", "/v1/node/drain", R"({"draining": true})");
  ASSERT_EQ(drain.status, 200) << drain.body;
  const std::string queued = create({{"executors", Json::array({executor("alpine", {"true"})})},
                                     {"inputs", Json::array({{{"path", "/data/in"}, {"content", "x"}}})},
                                     {"resources", small()}});
  EXPECT_EQ(get(queued, "MINIMAL")["state"], "QUEUED");
  ASSERT_EQ(Request(port_, "POST", std::string(kTes) + "/tasks/" + queued + ":cancel").status, 200);
  EXPECT_EQ(get(queued, "MINIMAL")["state"], "CANCELED");
  ASSERT_EQ(Request(port_, "POST", "/v1/node/drain", R"({"draining": false})").status, 200);

  struct Case {
    Json task;
    const char* reason;
  } cases[] = {
      {{{"executors", Json::array({executor("alpine", {"cat", "/data/x"})})},
        {"inputs", Json::array({{{"path", "/data/x"}, {"url", "file:///etc/passwd"}}})}},
       "not inside a directory this node allows"},
      {{{"executors", Json::array({executor("alpine", {"true"})})},
        {"resources", {{"ram_gb", 64}}}},
       "exceeds shared policy"},
      {{{"executors", Json::array({executor("alpine", {"true"})})},
        {"outputs", Json::array({{{"path", "/data/y"}, {"url", "file:///root/y"}}})}},
       "not inside a directory this node allows"},
  };
  for (const auto& c : cases) {
    const std::string id = create(c.task);
    Json t = get(id);
    EXPECT_EQ(t["state"], "SYSTEM_ERROR") << t.dump();
    EXPECT_NE(t["logs"][0]["system_logs"].dump().find(c.reason), std::string::npos) << t.dump();
  }
}

// A read right after creation, as the conformance suite makes it, finds
// a short task ended with each executor's log; a read of the state alone
// does not wait.
TEST_F(TesTest, AReadRightAfterCreationSeesAShortTaskEnd) {
  for (bool ignore : {false, true}) {
    Json failing = executor("alpine", {"sh", "-c", "exit 2"});
    failing["ignore_error"] = ignore;
    const std::string id = create({{"executors", Json::array({failing, executor("alpine", {"true"})})},
                                   {"resources", small()}});
    Json t = get(id);
    EXPECT_EQ(t["state"], ignore ? "COMPLETE" : "EXECUTOR_ERROR") << t.dump();
    ASSERT_EQ(t["logs"].size(), 1u) << t.dump();
    EXPECT_EQ(t["logs"][0]["logs"].size(), ignore ? 2u : 1u) << t.dump();
    EXPECT_EQ(t["logs"][0]["logs"][0]["exit_code"], 2) << t.dump();
  }
  const std::string sleeper = create(
      {{"executors", Json::array({executor("alpine", {"sleep", "30"})})}, {"resources", small()}});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(get(sleeper, "MINIMAL")["state"], "COMPLETE");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // A task under way is answered once its second is up.
  EXPECT_EQ(get(sleeper, "BASIC")["state"], "RUNNING");
  EXPECT_EQ(Request(port_, "POST", std::string(kTes) + "/tasks/" + sleeper + ":cancel").status, 200);
}

TEST_F(TesTest, RequestFaults) {
  const std::string tasks = std::string(kTes) + "/tasks";
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"POST", tasks, "{not json", 400},
      {"POST", tasks, R"({"executors": []})", 400},
      {"POST", tasks, R"({"executors": [{"image": "alpine"}]})", 400},
      {"POST", tasks, R"({"executors": [{"image": "alpine", "command": ["true"]}],
          "resources": {"backend_parameters": {"VmSize": "big"}, "backend_parameters_strict": true}})",
       400},
      {"GET", tasks + "?view=EVERYTHING", "", 400},
      {"GET", tasks + "?state=DONE", "", 400},
      {"GET", tasks + "?page_token=zz", "", 400},
      {"GET", tasks + "/job-task-nothing", "", 404},
      {"POST", tasks + "/job-task-nothing:cancel", "", 404},
      {"POST", tasks + "/job-task-nothing:pause", "", 404},
  };
  for (const auto& c : cases) {
    auto r = Request(port_, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_FALSE(BodyJson(r).value("msg", "").empty()) << c.target << ": " << r.body;
  }
  // An unsupported storage scheme is the node's refusal: the task is kept.
  const std::string id = create(Json::parse(R"({"executors": [{"image": "alpine", "command": ["true"]}],
      "inputs": [{"path": "/data/x", "url": "s3://bucket/x"}]})"));
  Json t = get(id);
  EXPECT_EQ(t["state"], "SYSTEM_ERROR");
  EXPECT_NE(t["logs"][0]["system_logs"].dump().find("s3://bucket/x"), std::string::npos) << t.dump();
}

}  // namespace
}  // namespace zavik::testing
