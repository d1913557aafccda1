/*
 * Drives the in-memory store through its public methods and checks both the returned values and
 * the state read back afterwards. The tests follow the life of a node: a device is paired and
 * authorized, its server sends heartbeats, jobs are created and queued for it, callbacks move
 * their status, and objects are stored under them. A server ID and its token come out of the
 * pairing step and are needed by the later calls. Times are passed in as fixed values, so expiries
 * and ordering can be compared exactly.
 */
#include "devbackend/store.h"

#include <gtest/gtest.h>

#include "devbackend/signing.h"

namespace zavik::devbackend {
namespace {

constexpr char kOrigin[] = "http://127.0.0.1:9090";
constexpr char kKey[] = "0123456789abcdef0123456789abcdef!";

// Dereferences the parse result without a check, so text must be a well-formed RFC 3339 time.
Time at(const char* text) { return *ParseRFC3339(text); }

// GoogleTest builds a new fixture for each test, so each one starts with a store that has no
// pairings, servers or jobs.
class StoreTest : public ::testing::Test {
 protected:
  // Pairs a server and returns {server ID, token}.
  std::pair<std::string, std::string> pair(const std::string& device) {
    auto code = store_.StartRegistration(device);
    EXPECT_TRUE(code);
    auto id = store_.Authorize(*code, "", "", std::nullopt);
    EXPECT_TRUE(id);
    // Authorize returns only the server ID; the token has to be read back from the pairing, under
    // the same device ID it was started with.
    auto p = store_.Registration(*code, device);
    return {*id, p->Token};
  }
  // An empty server name leaves the choice to the store, which works only while exactly one server
  // is paired.
  StoreResult<DevJob> create(const std::string& server = "",
                             Time now = at("2030-01-01T00:00:00Z")) {
    return store_.CreateFastpJob(FastpJobRequest{.ServerID = server}, now);
  }
  std::string createID(const std::string& server, Time now = at("2030-01-01T00:00:00Z")) {
    auto job = create(server, now);
    EXPECT_TRUE(job);
    // A refused creation is already reported by the expectation above; returning an empty ID
    // avoids reading a job that is not there.
    return job ? job->Job.ID : "";
  }

  Store store_{kOrigin, kKey};
};

TEST_F(StoreTest, PairingCodesAndAuthorization) {
  auto code = store_.StartRegistration("dev-1");
  ASSERT_TRUE(code);
  // Four hex digits, a dash and four hex digits: 4 + 1 + 4 = 9 characters.
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  EXPECT_EQ(code->find_first_not_of("0123456789ABCDEF-"), std::string::npos);

  EXPECT_FALSE(store_.Registration(*code, "dev-2"));  // another device
  auto pending = store_.Registration(*code, "dev-1");
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->Authorized);
  EXPECT_EQ(pending->Mode, "personal");

  auto unknown = store_.Authorize("0000-0000", "", "", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(StoreError::Kind::kUnknownCode));
  auto first = store_.Authorize(*code, "institutional", "org1", resources::Policy{.CPUThreads = 4});
  // Authorizing a code twice is allowed. The pairing then points to the second server ID, and only
  // the mode carries over from the first call.
  auto second = store_.Authorize(*code, "", "", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->substr(0, 4), "srv_");
  // "srv_" and 16 more characters; the token checked below is "dev_" and 48 more.
  EXPECT_EQ(first->size(), 20u);
  auto now = store_.Registration(*code, "dev-1");
  EXPECT_EQ(now->ServerID, *second);
  EXPECT_EQ(now->Mode, "institutional");  // an empty mode keeps the earlier one
  // Unlike an empty mode, a missing policy is not a request to keep the old one: the four-thread
  // policy of the first call is gone.
  EXPECT_FALSE(now->Policy);
  EXPECT_EQ(now->Token.substr(0, 4), "dev_");
  EXPECT_EQ(now->Token.size(), 52u);
  EXPECT_EQ(store_.Servers().size(), 2u);  // the first server stays
}

// A pairing keeps its node's inventory; a check that refuses it leaves
// the pairing pending and adds no server.
TEST_F(StoreTest, AuthorizationChecksSeeThePairingsHardware) {
  auto code = store_.StartRegistration("dev-1", hardware::Info{.Hostname = "lab-1",
                                                                .LogicalCPUs = 2});
  ASSERT_TRUE(code);
  auto found = store_.Pairing(*code);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->DeviceID, "dev-1");
  EXPECT_EQ(found->Hardware.Hostname, "lab-1");
  EXPECT_FALSE(store_.Pairing("0000-0000"));

  // Decides from the inventory stored with the pairing: 2 logical CPUs are fewer than 4, so it
  // returns a reason. It runs under the store's lock and therefore looks only at its argument.
  auto tooMany = [](const Pending& p) -> std::optional<std::string> {
    if (p.Hardware.LogicalCPUs < 4) return "threads 4 is more than the machine's 2";
    return std::nullopt;
  };
  auto refused = store_.Authorize(*code, "institutional", "org1",
                                  resources::Policy{.CPUThreads = 4}, tooMany);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(StoreError::Kind::kRefused));
  EXPECT_EQ(refused.error().detail, "threads 4 is more than the machine's 2");
  // The refused call carried another mode and a policy; neither may have reached the pairing.
  auto still = store_.Registration(*code, "dev-1");
  EXPECT_FALSE(still->Authorized);
  EXPECT_EQ(still->Mode, "personal");
  EXPECT_FALSE(still->Policy);
  EXPECT_TRUE(store_.Servers().empty());

  auto fine = [](const Pending&) -> std::optional<std::string> { return std::nullopt; };
  // A refusal does not use up the code: the same pairing can be authorized later with a policy
  // that passes.
  EXPECT_TRUE(store_.Authorize(*code, "", "", resources::Policy{.CPUThreads = 2}, fine));
  EXPECT_TRUE(store_.Registration(*code, "dev-1")->Authorized);
}

TEST_F(StoreTest, HeartbeatsNeedTheServersOwnToken) {
  auto [a, tokenA] = pair("dev-a");
  auto [b, tokenB] = pair("dev-b");
  EXPECT_TRUE(store_.Heartbeat(a, tokenA, at("2030-01-01T00:00:05Z")));
  // The token is genuine but belongs to the first server. A server with another token and one that
  // does not exist are refused with the same kind.
  for (const std::string& server : {b, std::string("srv_none")}) {
    auto refused = store_.Heartbeat(server, tokenA, at("2030-01-01T00:00:05Z"));
    ASSERT_FALSE(refused) << server;
    EXPECT_TRUE(refused.error().Is(StoreError::Kind::kUnauthorized)) << server;
  }
  for (const auto& s : store_.Servers()) {
    Json j = ToJson(s);
    EXPECT_FALSE(j.contains("token"));
    // The second server still has the zero time, which shows that the refused heartbeat did not
    // update it.
    EXPECT_EQ(j["last_seen"], s.ServerID == a ? "2030-01-01T00:00:05Z" : "0001-01-01T00:00:00Z");
  }
}

TEST_F(StoreTest, JobDefaultsNeedExactlyOneServerWhenNoneIsNamed) {
  auto none = create();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(StoreError::Kind::kUnknownServer));
  auto [server, token] = pair("dev-1");
  auto made = create();
  ASSERT_TRUE(made);
  const Json j = ToJson(*made);
  EXPECT_EQ(j["server_id"], server);
  EXPECT_EQ(j["tool"], "fastp");
  EXPECT_EQ(j["workspace_id"], "remote");
  EXPECT_EQ(j["project_id"], "default");
  // The defaults are 2 threads, 2 GiB of memory (2 * 1024^3 = 2147483648) and 4 GiB of storage.
  EXPECT_EQ(j["resources"], Json::parse(R"({"threads":2,"memory_bytes":2147483648,)"
                                        R"("storage_bytes":4294967296,"gpu":false})"));
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["updated_at"], "2030-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("input_url"));
  ASSERT_EQ(j["inputs"].size(), 1u);
  EXPECT_EQ(j["inputs"][0]["name"], "sample.fastq");
  EXPECT_EQ(j["inputs"][0]["size_bytes"], 168);
  EXPECT_EQ(SampleFastq().size(), 168u);
  // Creation time plus the URL lifetime: 00:00:00 + 1800 s = 00:30:00. The outputs expire at the
  // same moment.
  EXPECT_EQ(j["inputs"][0]["expires_at"], "2030-01-01T00:30:00Z");
  std::vector<std::string> outputs;
  for (const auto& o : j["outputs"]) {
    outputs.push_back(o["name"]);
    EXPECT_EQ(o["expires_at"], "2030-01-01T00:30:00Z");
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"output.fastq", "fastp.json", "fastp.html",
                                               "fastp.log", "manifest.json"}));
  std::string id = j["id"];
  // Rebuilds the URL from the same origin, key, method, job, name and expiry; a difference in one
  // of them would break the match.
  EXPECT_EQ(j["outputs"][1]["upload_url"],
            SignedObjectURL(kOrigin, kKey, "PUT", id, "fastp.json", at("2030-01-01T00:30:00Z")));

  pair("dev-2");
  auto unnamed = create();  // two servers: one must be named
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().Is(StoreError::Kind::kUnknownServer));
  EXPECT_TRUE(create(server));
}

TEST_F(StoreTest, QueueAndCallbacks) {
  auto [server, token] = pair("dev-1");
  auto [other, otherToken] = pair("dev-2");
  std::string older = createID(server, at("2030-01-01T00:00:00Z"));
  std::string newer = createID(server, at("2030-01-01T00:01:00Z"));
  // A job for the other server, which must not show up in the first server's queue.
  createID(other);

  auto ids = [&] {
    std::vector<std::string> out;
    auto queued = store_.Queue(server, token);
    EXPECT_TRUE(queued);
    // The fallback to an empty list keeps a refused call from throwing here; the expectation above
    // has already recorded the failure.
    for (const auto& j : queued.value_or(std::vector<backend::RemoteJob>{})) out.push_back(j.ID);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{older, newer}));
  auto foreign = store_.Queue(server, otherToken);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(StoreError::Kind::kUnauthorized));

  const Time now = at("2030-01-01T00:02:00Z");
  // With an empty status the action decides, so "accept" gives "accepted" and "fail" gives
  // "failed". A given status wins over that: "fail" with "rejected" gives "rejected".
  auto update = [&](std::string status = "", std::string error = "") {
    return backend::RemoteJobUpdate{.ServerID = server, .Status = status, .Error = error};
  };
  // The steps run in order on one job, so each starts from the status the previous one left. For a
  // refused step, jobStatus is the unchanged status.
  struct Step {
    const char* action;
    backend::RemoteJobUpdate update;
    std::string token;
    bool taken;  // else refused as unauthorized
    std::string jobStatus;
  } steps[] = {
      {"accept", update(), otherToken, false, "queued"},
      {"accept", backend::RemoteJobUpdate{.ServerID = other}, token, false, "queued"},
      {"accept", update(), token, true, "accepted"},
      {"progress", update("running"), token, true, "running"},
      {"fail", update(), token, true, "failed"},
      {"fail", update("rejected", "tool not supported"), token, true, "rejected"},
      {"progress", update("queued"), token, true, "queued"},
  };
  for (const auto& s : steps) {
    auto got = store_.Callback(older, s.action, s.token, s.update, now);
    ASSERT_EQ(bool(got), s.taken) << s.action;
    if (got) {
      EXPECT_EQ(*got, s.jobStatus) << s.action;
    } else {
      EXPECT_TRUE(got.error().Is(StoreError::Kind::kUnauthorized)) << s.action;
    }
    // Reads the job back from the store, so that a refused callback is also shown to have changed
    // nothing.
    DevJob job;
    for (const auto& j : store_.Jobs()) {
      if (j.Job.ID == older) job = j;
    }
    EXPECT_EQ(job.Job.Status, s.jobStatus) << s.action;
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{older, newer}));  // set back to queued: offered again
  auto unknown = store_.Callback("rjob_none", "accept", token, update(), now);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(StoreError::Kind::kUnknownJob));

  // A complete without a result clears the earlier one.
  auto withResult = update();
  withResult.Result = {{"reads", 2}};
  withResult.LocalJobID = "job-fastp-1";
  ASSERT_TRUE(store_.Callback(newer, "complete", token, withResult, now));
  ASSERT_TRUE(store_.Callback(newer, "complete", token, update(), now));
  for (const auto& j : store_.Jobs()) {
    if (j.Job.ID != newer) continue;
    EXPECT_TRUE(j.Result.empty());
    EXPECT_EQ(j.LocalJobID, "job-fastp-1");  // kept: the later update named none
    EXPECT_EQ(ToJson(j)["updated_at"], "2030-01-01T00:02:00Z");
  }
}

TEST_F(StoreTest, ObjectsBelongToKnownJobs) {
  auto [server, token] = pair("dev-1");
  std::string id = createID(server);
  auto unknown = store_.PutObject("rjob_none", StoredObject{.Name = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(StoreError::Kind::kUnknownJob));
  EXPECT_TRUE(store_.PutObject(id, StoredObject{.Name = "b", .SizeBytes = 1, .Data = "b"}));
  EXPECT_TRUE(store_.PutObject(id, StoredObject{.Name = "a", .SizeBytes = 1, .Data = "a"}));
  // Replaces the first "b" instead of adding a third object. The listing comes without Data, so
  // the size going from 1 to 2 is what shows the replacement.
  EXPECT_TRUE(store_.PutObject(id, StoredObject{.Name = "b", .SizeBytes = 2, .Data = "bb"}));
  auto objects = store_.Objects(id);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].Name, "a");
  EXPECT_EQ(objects[1].SizeBytes, 2);
  EXPECT_FALSE(ToJson(objects[1]).contains("data"));
  // Listing an unknown job gives an empty list, whereas storing under one is an error.
  EXPECT_TRUE(store_.Objects("rjob_none").empty());
}

}  // namespace
}  // namespace zavik::devbackend
