// Node, storage and resource routes of the real zavik-server, on real
// loop-mounted ext4 filesystems.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "identity/credentials.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/loop_mount.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {


// Starts a new daemon in local mode for each test and compares its answers with the state files in
// its data folder and with its log. SetUp writes the config, starts the process and waits until it
// answers; TearDown stops it and requires exit code 0. Requests go through Call, which also checks
// that the reply is JSON, or through Raw where the exact text matters or the reply is not JSON. As
// each test has its own folder, port and daemon, no storage selection, policy or drain passes from
// one test to another.
class NodeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() + "/data";
    port_ = FreePort();
    cfg_ = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, data_,
                                     ", \"mode\": \"local\", \"organization_id\": \"org-local\""));
    daemon_.Start({BinPath("zavik-server"), "-config", cfg_});
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test talks to a daemon
    // that never came up.
    ASSERT_TRUE(daemon_.WaitHealthy(port_)) << daemon_.Log();
  }
  void TearDown() override { EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << daemon_.Log(); }

  // Status and decoded body of one request.
  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    // The content type is checked here for refusals as well as successes, so each caller also
    // tests that errors are sent as JSON. A body that does not parse records a failure and comes
    // back as an empty Json.
    auto res = Request(port_, method, path, body);
    EXPECT_EQ(res.Header("Content-Type"), "application/json") << method << " " << path;
    auto doc = ParseJson(res.body);
    EXPECT_TRUE(doc) << res.body;
    return {res.status, doc ? *doc : Json()};
  }
  std::string Raw(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return Request(port_, method, path, body).body;
  }
  // The path is inserted as it is, so it must not hold quotes or backslashes.
  std::string PathBody(const std::string& path) { return "{\"path\": \"" + path + "\"}"; }
  // Reads the file straight from disk, past the daemon. For a missing file the result is a text
  // beginning with "<", which one test below relies on.
  std::string StateFile(const std::string& name) {
    return ReadFileOrError(data_ + "/" + name);
  }

  // Declared before daemon_ and therefore destroyed after it, so the folder outlives the process
  // that works in it.
  TempDir dir_;
  std::string data_;
  std::string cfg_;
  int port_ = 0;
  Daemon daemon_;
};

TEST_F(NodeRoutesTest, StatusBeforeAndAfterCredentials) {
  auto [code, status] = Call("GET", "/v1/status");
  EXPECT_EQ(code, 200);
  // The complete list of keys is compared, so a key that is added fails the test just as a missing
  // one does.
  std::vector<std::string> keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"container_runtimes", "device_id", "draining",
                                            "executor", "hardware", "mode", "name",
                                            "organization_id",
                                            "registered", "resource_policy", "storage",
                                            "storage_roles", "version"}));
  EXPECT_EQ(status["registered"], false);
  EXPECT_EQ(status["draining"], false);
  // The doubled braces make an object with one key, not an array of two strings.
  EXPECT_EQ(status["executor"], Json({{"kind", "local"}}));
  EXPECT_EQ(status["mode"], "local");
  EXPECT_EQ(status["organization_id"], "org-local");
  EXPECT_EQ(status["name"], "test-node");
  EXPECT_EQ(status["version"], "0.5.1");
  // Kept to show further down that gaining credentials does not change the device's identity.
  std::string device_id = status["device_id"];
  EXPECT_TRUE(device_id.starts_with("zavik-srv-")) << device_id;
  EXPECT_EQ(status["resource_policy"]["configured"], false);
  EXPECT_EQ(status["storage_roles"].size(), 6u);
  // No selection: "/" is ready but never pinned.
  EXPECT_EQ(status["storage"]["path"], "/");

  // The credentials are written into the data folder from outside, while the daemon runs. The next
  // status must show them without a restart, with the mode "network" taking the place of the
  // configured "local".
  ASSERT_TRUE(identity::SaveCredentials(
      data_, {.ServerID = "srv_1", .AccessToken = "secret-token", .Mode = "network",
              .OrganizationID = ""}));
  auto [code2, after] = Call("GET", "/v1/status");
  EXPECT_EQ(after["registered"], true);
  EXPECT_EQ(after["mode"], "network");
  EXPECT_EQ(after["organization_id"], "org-local");  // empty value keeps the configured one
  EXPECT_EQ(after["device_id"], device_id);
  // Searches the raw text and not a single field, so the token would be found wherever in the
  // status it turned up.
  EXPECT_EQ(Raw("GET", "/v1/status").find("secret-token"), std::string::npos);
}

TEST_F(NodeRoutesTest, StorageSelectionPinsAndMeasuresTheFilesystem) {
  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  // A folder inside the volume is selected, not its mount point: the path returned is the
  // folder's, while the UUID is that of the filesystem below it.
  std::string target = (*fs)->MountPoint() + "/zavik";
  ASSERT_TRUE(sys::MkdirAll(target));

  auto [code, selected] = Call("PUT", "/v1/storage", PathBody(target));
  ASSERT_EQ(code, 200) << selected.dump();
  EXPECT_EQ(selected["path"], target);
  EXPECT_EQ(selected["fs_uuid"], (*fs)->UUID());
  EXPECT_EQ(selected["ready"], true);
  EXPECT_EQ(selected["verified"], true);
  // Remembered because the hardware and resource routes must report this same figure.
  uint64_t total = selected["total_bytes"];
  EXPECT_GT(total, 0u);
  // The filesystem's own structures take some of the 64 MiB volume, so the total lies below it.
  // The bound also shows that this volume was measured and not the host's root.
  EXPECT_LT(total, 64ull << 20);

  auto [hc, hw] = Call("GET", "/v1/hardware");
  EXPECT_EQ(hw["storage_total_bytes"], total);
  auto [rc, res] = Call("GET", "/v1/resources");
  EXPECT_EQ(res["hardware"]["storage_total_bytes"], total);

  // The filesystem goes away: the selection is no longer ready and the
  // hardware figures fall back to zero.
  ASSERT_TRUE((*fs)->Unmount());
  auto [gc, after] = Call("GET", "/v1/storage");
  // Lost storage is a state to report, not a failed request: the status stays 200 and the reason
  // says what is wrong.
  EXPECT_EQ(gc, 200);
  EXPECT_EQ(after["ready"], false);
  EXPECT_NE(after["reason"], "");
  auto [hc2, hw2] = Call("GET", "/v1/hardware");
  EXPECT_EQ(hw2["storage_total_bytes"], 0);
  EXPECT_EQ(hw2["storage_free_bytes"], 0);
}

TEST_F(NodeRoutesTest, ResourcePolicyAndStorageChecks) {
  // No storage selected yet: "/" is ready, so the policy can be set.
  EXPECT_EQ(Call("PUT", "/v1/resources", "not json").first, 400);
  // The body claims to be unconfigured, yet it is judged as a configured policy, so the flag gives
  // a client no way past the limits.
  auto [c400, bad] = Call("PUT", "/v1/resources", R"({"configured": false, "cpu_threads": 0})");
  EXPECT_EQ(c400, 400);
  EXPECT_EQ(bad["error"],
            "configured policy requires cpu_threads, memory_bytes and max_concurrent_jobs greater "
            "than zero");
  // StateFile answers with a text starting with "<" when there is no file, while a saved policy
  // would start with a brace.
  EXPECT_EQ(StateFile("resources.json").front(), '<');  // nothing written

  // A policy asking for more storage than a 64 MiB volume has free.
  std::string policy =
      R"({"cpu_threads": 1, "memory_bytes": 1048576, "storage_bytes": 1048576, "max_concurrent_jobs": 1})";
  auto [c200, saved] = Call("PUT", "/v1/resources", policy);
  ASSERT_EQ(c200, 200) << saved.dump();
  EXPECT_EQ(saved["configured"], true);
  // The file holds the same document as the reply, in indented form, byte for byte.
  EXPECT_EQ(EncodeIndented(saved), StateFile("resources.json"));

  auto fs = LoopMount::Create();
  ASSERT_TRUE(fs) << fs.error().message();
  // The saved policy asks for 1 MiB of storage, which the 64 MiB volume has free, so this
  // selection is accepted.
  ASSERT_EQ(Call("PUT", "/v1/storage", PathBody((*fs)->MountPoint())).first, 200);
  // Kept for comparison after the refused selection below.
  std::string stored = StateFile("storage.json");

  // 1073741824 bytes are 1 GiB, far more than the selected volume can hold.
  ASSERT_EQ(Call("PUT", "/v1/resources",
                 R"({"cpu_threads": 1, "memory_bytes": 1048576, "storage_bytes": 1073741824, "max_concurrent_jobs": 1})")
                .first,
            400);
  // Select "/" and back: the big policy is refused where space is short.
  auto small = LoopMount::Create({.size_bytes = 16ull << 20});
  ASSERT_TRUE(small) << small.error().message();
  // 40000000 bytes fit on the selected 64 MiB volume but not on the 16 MiB one. The policy is
  // therefore accepted here, and it is the change of storage that has to be refused.
  auto [cp, conflict] = Call("PUT", "/v1/resources",
                             R"({"cpu_threads": 1, "memory_bytes": 1048576, "storage_bytes": 40000000, "max_concurrent_jobs": 1})");
  ASSERT_EQ(cp, 200) << conflict.dump();
  auto [cs, refused] = Call("PUT", "/v1/storage", PathBody((*small)->MountPoint()));
  EXPECT_EQ(cs, 400);
  // The free figure is the small volume's, which its filesystem decides.
  EXPECT_TRUE(refused.value("error", "").starts_with(
      "selected storage is incompatible with current resource policy: storage_bytes exceeds "
      "currently available storage: 38.1 MiB (40000000 bytes) asked, "))
      << refused.dump();
  // The refusal left the stored selection untouched, byte for byte, so the larger volume is still
  // in use.
  EXPECT_EQ(StateFile("storage.json"), stored);

  // The selected volume disappears: setting the policy conflicts, even for
  // a body that is not JSON.
  ASSERT_TRUE((*fs)->Unmount());
  // The same kind of body gave 400 while the storage was ready. Getting 409 now shows that
  // readiness is checked before the body is read as JSON.
  auto [c409, notready] = Call("PUT", "/v1/resources", "this is not json");
  EXPECT_EQ(c409, 409);
  EXPECT_TRUE(std::string(notready["error"]).starts_with("selected storage is not ready: "));
}

TEST_F(NodeRoutesTest, RolesSetClearedAndFallBack) {
  auto main_fs = LoopMount::Create();
  ASSERT_TRUE(main_fs) << main_fs.error().message();
  auto jobs_fs = LoopMount::Create();
  ASSERT_TRUE(jobs_fs) << jobs_fs.error().message();
  ASSERT_EQ(Call("PUT", "/v1/storage", PathBody((*main_fs)->MountPoint())).first, 200);
  // The folder is made after the selection, and the role is ready all the same, because roles are
  // looked at when asked for. The folder for "cache" is left out on purpose, to see the other
  // outcome.
  ASSERT_TRUE(sys::MkdirAll((*main_fs)->MountPoint() + "/jobs"));

  auto [c1, roles] = Call("GET", "/v1/storage/roles");
  EXPECT_EQ(c1, 200);
  std::vector<std::string> names;
  for (auto& [k, v] : roles.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "containers", "databases", "jobs", "models",
                                             "workspace"}));
  EXPECT_EQ(roles["jobs"]["path"], (*main_fs)->MountPoint() + "/jobs");
  EXPECT_EQ(roles["jobs"]["ready"], true);
  EXPECT_EQ(roles["cache"]["ready"], false);
  EXPECT_EQ(roles["cache"]["reason"], "role directory does not exist");

  // The role now points at the second volume itself, with no "jobs" folder appended; the UUID
  // tells the two volumes apart.
  auto [c2, own] = Call("PUT", "/v1/storage/roles/jobs", PathBody((*jobs_fs)->MountPoint()));
  ASSERT_EQ(c2, 200) << own.dump();
  EXPECT_EQ(own["fs_uuid"], (*jobs_fs)->UUID());
  auto [c3, roles2] = Call("GET", "/v1/storage/roles");
  EXPECT_EQ(roles2["jobs"]["path"], (*jobs_fs)->MountPoint());

  EXPECT_EQ(Raw("DELETE", "/v1/storage/roles/jobs"), "{\"role\":\"jobs\",\"status\":\"cleared\"}\n");
  // The role "models" was never set. Clearing it gives the same answer, so a client may repeat a
  // DELETE.
  EXPECT_EQ(Raw("DELETE", "/v1/storage/roles/models"),
            "{\"role\":\"models\",\"status\":\"cleared\"}\n");
  auto [c4, roles3] = Call("GET", "/v1/storage/roles");
  EXPECT_EQ(roles3["jobs"]["path"], (*main_fs)->MountPoint() + "/jobs");

  auto [c5, unknown] = Call("DELETE", "/v1/storage/roles/scratch");
  EXPECT_EQ(c5, 400);
  EXPECT_EQ(unknown["error"], "unknown storage role \"scratch\"");
  // Role names are case-sensitive: "Jobs" is unknown even though "jobs" exists.
  auto [c6, capital] = Call("PUT", "/v1/storage/roles/Jobs", PathBody((*jobs_fs)->MountPoint()));
  EXPECT_EQ(c6, 400);
  EXPECT_EQ(capital["error"],
            "unknown storage role \"Jobs\"; valid roles: containers, cache, databases, jobs, "
            "workspace, models");

  // Each change is logged with what identifies the storage; a refused one
  // changes nothing and is not.
  const std::string log = daemon_.Log();
  // The number of the loop device differs from run to run, so the first two texts stop before it.
  // The UUID and filesystem type that follow it on the line are searched for separately.
  for (const std::string& line : std::vector<std::string>{
           " storage: main storage set to " + (*main_fs)->MountPoint() + " (device /dev/loop",
        " storage: role jobs set to " + (*jobs_fs)->MountPoint() + " (device /dev/loop",
        ", filesystem UUID " + (*jobs_fs)->UUID() + ", ext4)\n",
        " storage: role jobs cleared; it falls back to the main storage\n",
        " storage: role models cleared; it falls back to the main storage\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("role scratch"), std::string::npos) << log;
  EXPECT_EQ(log.find("role Jobs"), std::string::npos) << log;
}

TEST_F(NodeRoutesTest, BadPathsAndCorruptStateFiles) {
  // A symbolic link to itself can never be resolved, whatever rights the test runs with. The
  // system's own error text follows the colon, which is why errors here are compared by their
  // start only.
  std::string link = dir_.path() + "/loop";
  ASSERT_EQ(::symlink(link.c_str(), link.c_str()), 0);
  std::string file = dir_.Write("plain-file", "x");
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {PathBody("   "), "storage path cannot be empty"},
      {PathBody(""), "storage path cannot be empty"},
      {PathBody(link), "cannot resolve storage path \"" + link + "\": "},
      {PathBody(file), "storage path \"" + file + "\" is not a directory"},
      // Taken below the daemon's own working directory, which nobody means.
      {PathBody("."), "storage path \".\" is relative: give an absolute path"},
      {PathBody("srv/volume"), "storage path \"srv/volume\" is relative: give an absolute path"},
      {"", "invalid JSON: EOF"},
      {R"({"path": 5})", "invalid JSON: json: cannot unmarshal number 5 into field Selection.path"},
  };
  for (const auto& c : cases) {
    // Both routes must judge a path alike, so each body is sent to the main storage and to a role.
    for (std::string route : {"/v1/storage", "/v1/storage/roles/cache"}) {
      auto [code, body] = Call("PUT", route, c.body);
      EXPECT_EQ(code, 400) << route << " " << c.body;
      EXPECT_TRUE(std::string(body["error"]).starts_with(c.error))
          << route << " " << c.body << " -> " << body.dump();
    }
  }
  // After sixteen refused requests, eight bodies on two routes, no selection has been stored.
  EXPECT_FALSE(sys::Exists(data_ + "/storage.json"));

  // Corrupt state files: clear errors, files left as they are, daemon up.
  ASSERT_TRUE(sys::MkdirAll(data_));
  // The three files are damaged in different ways while the daemon runs: an object cut short, an
  // array cut short, and sound JSON with text where a number belongs.
  ASSERT_TRUE(sys::WriteFileAtomic(data_ + "/storage.json", "{\"path\": "));
  ASSERT_TRUE(sys::WriteFileAtomic(data_ + "/storage-roles.json", "[1, 2"));
  ASSERT_TRUE(sys::WriteFileAtomic(data_ + "/resources.json", "{\"cpu_threads\": \"many\"}"));
  auto [s1, storage] = Call("GET", "/v1/storage");
  // The storage route reports the damage as a reason with status 200, while the routes for roles
  // and resources answer 500.
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(storage["ready"], false);
  EXPECT_EQ(storage["reason"], "decode " + data_ + "/storage.json: unexpected end of JSON input");
  auto [s2, roles] = Call("GET", "/v1/storage/roles");
  EXPECT_EQ(s2, 500);
  EXPECT_EQ(roles["error"],
            "decode " + data_ + "/storage-roles.json: unexpected end of JSON input");
  auto [s3, res] = Call("GET", "/v1/resources");
  EXPECT_EQ(s3, 500);
  EXPECT_NE(std::string(res["error"]).find("resources.json"), std::string::npos);
  auto [s4, status] = Call("GET", "/v1/status");
  // The status still answers when its parts cannot be read: the roles become null and the policy
  // counts as not configured.
  EXPECT_EQ(s4, 200);
  EXPECT_TRUE(status["storage_roles"].is_null());
  EXPECT_EQ(status["resource_policy"]["configured"], false);
  // The broken selection makes the storage not ready, and that is decided before the empty policy
  // is looked at, hence 409 and not 400.
  EXPECT_EQ(Call("PUT", "/v1/resources", "{}").first, 409);
  // Neither the reads nor the refused write replaced the damaged files.
  EXPECT_EQ(StateFile("storage.json"), "{\"path\": ");
  EXPECT_EQ(StateFile("resources.json"), "{\"cpu_threads\": \"many\"}");
  EXPECT_TRUE(daemon_.Running());
}

// A drain is kept across a restart until resumed; a body that does not say
// true or false is refused and changes nothing.
TEST_F(NodeRoutesTest, DrainOutlivesARestartAndBadBodiesAreRefused) {
  const std::string required = "\"draining\" is required: true to drain the node, false to resume";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid JSON: EOF"},
      {"{\"draining\": tr", "invalid JSON: unexpected EOF"},
      {"{}", required},
      {"{\"draining\": null}", required},
      {"{\"draining\": \"yes\"}",
       "invalid JSON: json: cannot unmarshal string into field DrainRequest.draining of type bool"},
      {"{\"draining\": 1}",
       "invalid JSON: json: cannot unmarshal number 1 into field DrainRequest.draining of type "
       "bool"},
      {"[true]", "invalid JSON: json: cannot unmarshal array into value of type DrainRequest"},
  };
  // Here the error is compared whole. A missing value and a null get the same message, and a
  // number or string is not converted to true or false.
  for (const auto& c : cases) {
    auto [code, body] = Call("POST", "/v1/node/drain", c.body);
    EXPECT_EQ(code, 400) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  // Not one of the refused bodies led to a drain file being written.
  EXPECT_FALSE(sys::Exists(data_ + "/drain.json"));
  EXPECT_EQ(Call("GET", "/v1/status").second["draining"], false);

  auto [code, drained] = Call("POST", "/v1/node/drain", "{\"draining\": true}");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(drained, Json({{"draining", true}}));
  EXPECT_EQ(Call("GET", "/v1/status").second["draining"], true);
  const std::string help = "# HELP zavik_node_draining 1 while the node drains";
  EXPECT_NE(Raw("GET", "/metrics").find(help), std::string::npos);
  // The newlines on both sides are needed: the help line itself contains "zavik_node_draining 1",
  // followed by "while", and would match without them.
  EXPECT_NE(Raw("GET", "/metrics").find("\nzavik_node_draining 1\n"), std::string::npos);

  // The first daemon has to be gone before the second starts, since both use the same config and
  // with it the same port and data folder.
  ASSERT_EQ(daemon_.Stop(SIGTERM), 0) << daemon_.Log();
  Daemon restarted;
  restarted.Start({BinPath("zavik-server"), "-config", cfg_});
  ASSERT_TRUE(restarted.WaitHealthy(port_)) << restarted.Log();
  // Call works unchanged here, because it goes by the port and not by the Daemon object.
  EXPECT_EQ(Call("GET", "/v1/status").second["draining"], true);
  EXPECT_NE(restarted.Log().find("the node is draining"), std::string::npos) << restarted.Log();

  auto [code2, resumed] = Call("POST", "/v1/node/drain", "{\"draining\": false}");
  EXPECT_EQ(code2, 200);
  EXPECT_EQ(resumed, Json({{"draining", false}}));
  EXPECT_EQ(Call("GET", "/v1/status").second["draining"], false);
  EXPECT_NE(Raw("GET", "/metrics").find("\nzavik_node_draining 0\n"), std::string::npos);
  // TearDown looks after daemon_ only, so this second process is stopped and checked here.
  EXPECT_EQ(restarted.Stop(SIGTERM), 0) << restarted.Log();
}

TEST_F(NodeRoutesTest, ToolsCatalogRuntimeAndDevices) {
  // No manifest configured: the tool routes fail with the read error.
  auto [t, tools] = Call("GET", "/v1/tools");
  EXPECT_EQ(t, 500);
  auto [c, catalog] = Call("GET", "/v1/catalog");
  EXPECT_EQ(c, 500);
  auto [r, runtimes] = Call("GET", "/v1/runtime");
  EXPECT_EQ(r, 200);
  // What is found depends on the machine, so only the form is checked; null is allowed too.
  EXPECT_TRUE(runtimes.is_null() || runtimes.is_array());
  auto [d, devices] = Call("GET", "/v1/storage/devices");
  EXPECT_EQ(d, 200) << devices.dump();
  // The devices and mounts also differ between hosts, so nothing beyond the array itself is
  // expected.
  EXPECT_TRUE(devices.is_array());
  auto [m, mounts] = Call("GET", "/v1/storage/mounts");
  EXPECT_EQ(m, 200);
  EXPECT_TRUE(mounts.is_array());
}

}  // namespace
}  // namespace zavik::testing
