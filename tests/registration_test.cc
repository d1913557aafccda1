// Pairing through the real zavik-server against a backend in the test's
// process, and the heartbeat that follows.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/testing/fake_backend.h"
#include "base/json.h"
#include "base/strings.h"
#include "sys/file.h"
#include "testing/daemon.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

using backend::testing::FakeBackend;

// The access token that the scripted backend hands out and that the heartbeat test stores on disk.
// Being distinctive, it can be searched for in the daemon's log.
constexpr char kToken[] = "dev_0123456789abcdef-secret";

// Gives each test its own daemon, fake backend, data directory and port, so the tests share no
// pairing state.
class RegistrationTest : public ::testing::Test {
 protected:
  // The port, manifest and backend address must be known before the config is written, and the
  // config before the daemon starts.
  void SetUp() override {
    data_ = dir_.path() + "/data";
    port_ = FreePort();
    std::string manifest = dir_.Write(
        "tools.json", R"({"version":1,"tools":[{"id":"fastp","name":"fastp","enabled":true}]})");
    // The last argument is raw text spliced into the config object, hence its leading comma. The
    // slash after the backend's URL is deliberate: StartOutcomes finds it again as "//v1" in an
    // error message.
    std::string cfg = dir_.Write(
        "c.json", Daemon::ConfigJson(port_, data_,
                                     ", \"api_base_url\": \"" + backend_.URL() +
                                         "/\", \"register_url\": \"https://pair.example/here\"" +
                                         ", \"tools_manifest\": \"" + manifest + "\""));
    daemon_.StartUnderJournal({BinPath("zavik-server"), "-config", cfg});
    ASSERT_TRUE(daemon_.WaitHealthy(port_)) << daemon_.Log();
  }
  // Runs after every test of the fixture, so each of them also checks for a clean exit. The log is
  // searched after the stop so that lines written during shutdown count too.
  void TearDown() override {
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << daemon_.Log();
    EXPECT_EQ(daemon_.Log().find(kToken), std::string::npos);
  }

  // Sends a request without a body and returns the status with the parsed answer. An answer that
  // isn't JSON is recorded as a failure and comes back as a null Json.
  std::pair<int, Json> call(const std::string& method, const std::string& path) {
    auto res = Request(port_, method, path);
    auto doc = ParseJson(res.body);
    EXPECT_TRUE(doc) << res.body;
    return {res.status, doc ? *doc : Json()};
  }
  // Scripts a good answer and starts a pairing through the daemon. The life of 0 seconds exercises
  // the daemon's default, and the answer leaves out a verification address.
  void startPairing() {
    backend_.On("POST", "/v1/servers/register/start", 200,
                R"({"pairing_code":"AB12-CD34","expires_in_seconds":0,"poll_interval_seconds":1})");
    auto [code, reg] = call("POST", "/v1/registration/start");
    ASSERT_EQ(code, 200) << reg;
  }
  // Changes only what the backend will say; the daemon learns of it at the next poll. A later call
  // replaces the earlier script. The policy is raw JSON, and an empty string leaves the member out
  // altogether.
  void authorizeWith(const std::string& policy) {
    backend_.On("GET", "/v1/servers/register/status", 200,
                R"({"status":"authorized","server_id":"srv_1","access_token":")" +
                    std::string(kToken) +
                    R"(","mode":"institutional","organization_id":"lab","allowed_domains":["lab.example"])" +
                    (policy.empty() ? "" : ",\"resource_policy\":" + policy) + "}");
  }

  // Declared before the daemon and so destroyed after it: members go in reverse order.
  FakeBackend backend_;
  TempDir dir_;
  std::string data_;
  int port_ = 0;
  Daemon daemon_;
};

TEST_F(RegistrationTest, StartOutcomes) {
  // Storage that is gone: refused before any backend call.
  std::string gone = dir_.path() + "/volume";
  // The directory has to exist while it is being selected, or the PUT would not give the 200 this
  // case starts from.
  ASSERT_TRUE(sys::MkdirAll(gone));
  ASSERT_EQ(Request(port_, "PUT", "/v1/storage", "{\"path\": \"" + gone + "\"}").status, 200);
  // This remove deletes a directory only if it is empty, so the step relies on the selection
  // having put nothing inside.
  std::filesystem::remove(gone);
  auto [refused, r1] = call("POST", "/v1/registration/start");
  EXPECT_EQ(refused, 409);
  EXPECT_TRUE(r1["error"].get<std::string>().starts_with(
      "cannot register while selected storage is not ready: "))
      << r1;
  // The list covers every path, so a heartbeat from the still unregistered node would fail this as
  // well.
  EXPECT_TRUE(backend_.Requests().empty());
  // With the directory back, the next start gets past the storage check and reaches the backend.
  ASSERT_TRUE(sys::MkdirAll(gone));

  // A 404 from the backend is told apart from its other failures: it becomes a 503 with a message
  // of its own and the raw answer under "detail", while the 500 below becomes a 502 with the raw
  // answer as the error.
  auto [missing, r2] = call("POST", "/v1/registration/start");  // unscripted: 404
  EXPECT_EQ(missing, 503);
  EXPECT_EQ(r2["error"], "ZAVIK NETWORK registration API is not deployed at " + backend_.URL() +
                             "//v1/servers/register/start");
  EXPECT_EQ(r2["detail"], "backend HTTP 404: 404 page not found");

  backend_.On("POST", "/v1/servers/register/start", 500, "boom");
  auto [failed, r3] = call("POST", "/v1/registration/start");
  EXPECT_EQ(failed, 502);
  EXPECT_EQ(r3["error"], "backend HTTP 500: boom");
  EXPECT_FALSE(sys::Exists(data_ + "/registration.json"));

  // Taken before the start, so that the expiry can be bracketed from both sides. The bounds are
  // tight: with a start at 10.5 s and "before" at 10.4 s, an expiry cut to whole seconds (610)
  // would miss the lower bound of 610.4.
  Time before = Now();
  startPairing();
  // The failed attempt above went to the same path, so the last request is the one that belongs to
  // this start.
  auto sent = backend_.Requests("POST", "/v1/servers/register/start").back();
  Json body = *ParseJson(sent.body);
  EXPECT_EQ(body["agent_version"], "0.5.1");
  EXPECT_TRUE(body["device_id"].get<std::string>().starts_with("zavik-srv-"));
  // Only the presence of these members is checked, since their contents depend on the machine.
  EXPECT_TRUE(body.contains("hardware") && body.contains("resource_policy") &&
              body.contains("tools") && body.contains("container_runtimes"));

  auto [code, reg] = call("GET", "/v1/registration");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(reg["status"], "pending");
  EXPECT_EQ(reg["pairing_code"], "AB12-CD34");
  // The value is register_url from the config written in SetUp.
  EXPECT_EQ(reg["verification_uri"], "https://pair.example/here");  // none in the answer
  EXPECT_EQ(reg["poll_interval_seconds"], 1);
  Time expires = *ParseRFC3339(reg["expires_at"].get<std::string>());
  EXPECT_GE(expires, before + std::chrono::seconds(600));  // 0 became 600
  EXPECT_LE(expires, Now() + std::chrono::seconds(600));
}

TEST_F(RegistrationTest, PollOutcomes) {
  auto [none, r0] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(none, 400);
  EXPECT_EQ(r0["error"], "no pending registration");
  EXPECT_EQ(call("GET", "/v1/registration").second["status"], "unregistered");

  startPairing();
  backend_.On("GET", "/v1/servers/register/status", 200, R"({"status":"pending"})");
  auto [pending, r1] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(pending, 200);
  EXPECT_EQ(r1["status"], "pending");
  EXPECT_EQ(r1["registration"]["pairing_code"], "AB12-CD34");
  auto query = backend_.Requests("GET", "/v1/servers/register/status").back().query;
  EXPECT_TRUE(query.starts_with("device_id=zavik-srv-")) << query;
  EXPECT_TRUE(query.ends_with("&pairing_code=AB12-CD34")) << query;

  // A policy beyond the machine: refused, but the credentials are kept.
  authorizeWith(R"({"configured":true,"cpu_threads":100000,"memory_bytes":1,"storage_bytes":1,"max_concurrent_jobs":1})");
  auto [rejected, r2] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(rejected, 400);
  EXPECT_TRUE(r2["error"].get<std::string>().starts_with("backend resource policy rejected: "));
  // The stored credentials decide what this reports: it says "authorized" although the
  // registration file, checked next, still says "pending".
  auto [code, reg] = call("GET", "/v1/registration");
  EXPECT_EQ(reg["status"], "authorized");
  EXPECT_EQ(reg["server_id"], "srv_1");
  // The leading star applies to the pointer from get_ptr, not to the parsed document. The file
  // staying "pending" is what lets the next poll try again.
  EXPECT_EQ(*ParseJson(*sys::ReadFile(data_ + "/registration.json")).value()["status"]
                 .get_ptr<const std::string*>(),
            "pending");

  // Without a policy there is nothing to refuse, so the same pairing now completes.
  authorizeWith("");
  auto [ok, r3] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(ok, 200);
  // Comparing the whole text also shows that the answer carries no token and that a missing policy
  // is given as null, not left out.
  EXPECT_EQ(EncodeCompact(r3), R"({"mode":"institutional","organization_id":"lab",)"
                               R"("resource_policy":null,"server_id":"srv_1","status":"authorized"})"
                               "\n");
  struct stat st;
  ASSERT_EQ(::stat((data_ + "/credentials.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Past its expiry a registration answers 410 and says so in its file.
  Json file = *ParseJson(*sys::ReadFile(data_ + "/registration.json"));
  file["expires_at"] = "2001-01-01T00:00:00Z";
  // The daemon is running while its file is replaced, so this works because a poll goes by what is
  // on disk.
  ASSERT_TRUE(sys::WriteFileAtomic(data_ + "/registration.json", EncodeIndented(file)));
  // The second round meets a registration already marked as expired, which must answer 410 again
  // and not the 400 for no pending registration.
  for (int i = 0; i < 2; ++i) {
    auto [expired, r4] = call("POST", "/v1/registration/poll");
    EXPECT_EQ(expired, 410);
    EXPECT_EQ(r4["status"], "expired");
  }

  auto [deleted, r5] = call("DELETE", "/v1/registration");
  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(EncodeCompact(r5), R"({"credentials_cleared":true,"status":"unregistered"})" "\n");
  EXPECT_FALSE(sys::Exists(data_ + "/credentials.json"));
  EXPECT_EQ(call("GET", "/v1/registration").second["status"], "unregistered");
}

// The journal tells each step of a pairing, a refused policy as a warning,
// and never the pairing code or the token.
TEST_F(RegistrationTest, PairingIsJournaledWithoutItsSecrets) {
  startPairing();
  authorizeWith(R"({"configured":true,"cpu_threads":100000,"memory_bytes":1,"storage_bytes":1,"max_concurrent_jobs":1})");
  // Although refused with 400, this poll stores the credentials, which is why "authorized" is
  // expected in the journal before the warning.
  EXPECT_EQ(call("POST", "/v1/registration/poll").first, 400);
  // Small enough for the machine, and chosen for the journal's wording: 1048576 bytes reads as "1
  // MiB" and 1 byte as "1 B".
  authorizeWith(R"({"configured":true,"cpu_threads":1,"memory_bytes":1048576,"storage_bytes":1,"max_concurrent_jobs":1})");
  EXPECT_EQ(call("POST", "/v1/registration/poll").first, 200);
  EXPECT_EQ(call("DELETE", "/v1/registration").first, 200);

  std::string journal = daemon_.Log();
  std::vector<std::string> lines = Split(TrimSpace(journal), '\n');
  for (const auto& line : lines) {
    // Each line needs its own priority, 6 for information or 4 for a warning. A message broken
    // over two lines would fail here, as its second line has none.
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[46]>[a-zA-Z]"))) << line;
  }
  // A regular expression, hence the escaped parentheses. It is wanted twice below, once for each
  // of the two polls.
  const std::string authorized =
      "<6>pairing: authorized as server srv_1 \\(mode institutional, organization lab\\)";
  const std::vector<std::string> want = {
      "<6>pairing: started for device zavik-srv-[0-9a-f]{24}; confirmation due by "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z",
      authorized,
      "<4>warning: pairing: refused the backend's resource policy: .+; the stored one stays",
      authorized,
      "<6>pairing: adopted the backend's resource policy: 1 thread, 1 MiB memory, 1 B storage, "
      "at most 1 job",
      "<6>pairing: credentials cleared; the node is unregistered"};
  // In this order, with other lines (the heartbeat's) between them.
  size_t next = 0;
  // One line can satisfy at most one pattern, so the two equal "authorized" entries need two
  // separate lines.
  for (const auto& line : lines) {
    if (next < want.size() && std::regex_match(line, std::regex(want[next]))) ++next;
  }
  // After the loop, next is the index of the first pattern not found, which the message prints;
  // the condition avoids reading past the end when all were found.
  EXPECT_EQ(next, want.size()) << "missing: " << (next < want.size() ? want[next] : "") << "\n"
                               << journal;
  // The token needs no check here, as TearDown searches for it.
  EXPECT_EQ(journal.find("AB12-CD34"), std::string::npos) << journal;
}

// What a backend says at pairing is bounded before it is used: a life of
// 10^10 seconds reads as far off (not as an overflow that has already
// expired), and a token that could split a request header is refused
// without storing anything.
TEST_F(RegistrationTest, HostilePairingAnswers) {
  backend_.On("POST", "/v1/servers/register/start", 200,
              R"({"pairing_code":"AB12-CD34","expires_in_seconds":10000000000})");
  auto [started, reg] = call("POST", "/v1/registration/start");
  ASSERT_EQ(started, 200) << reg;
  // The latest time that a signed 64-bit count of nanoseconds since 1970 can hold. 10^10 seconds
  // are 10^19 nanoseconds, beyond the limit of about 9.22 * 10^18, so the expiry stops at the
  // maximum.
  EXPECT_EQ(reg["expires_at"], "2262-04-11T23:47:16.854775807Z");
  backend_.On("GET", "/v1/servers/register/status", 200, R"({"status":"pending"})");
  auto [pending, r1] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(pending, 200) << r1;
  EXPECT_EQ(r1["status"], "pending");

  // In a raw string the \r\n stay as JSON escapes; they turn into a real line break when the
  // daemon parses the answer.
  backend_.On("GET", "/v1/servers/register/status", 200,
              R"({"status":"authorized","server_id":"srv_1","access_token":"tok\r\nX-Injected: 1"})");
  auto [refused, r2] = call("POST", "/v1/registration/poll");
  EXPECT_EQ(refused, 502);
  EXPECT_EQ(r2["error"],
            "invalid backend answer: access token holds a control character, a blank or a byte "
            "that is not visible ASCII");
  EXPECT_FALSE(sys::Exists(data_ + "/credentials.json"));
  // The refusal leaves the pairing open instead of ending it.
  EXPECT_EQ(call("GET", "/v1/registration").second["status"], "pending");
}

TEST_F(RegistrationTest, ControlUtilityRegisters) {
  backend_.On("POST", "/v1/servers/register/start", 200,
              R"({"pairing_code":"AB12-CD34","verification_uri":"http://verify.example/p",)"
              R"("expires_in_seconds":60,"poll_interval_seconds":1})");
  int polls = 0;
  backend_.On("GET", "/v1/servers/register/status",
              [&polls](const FakeBackend::Recorded&, http::Response& res) {
                // Polls 1 to 3 answer "pending" and the fourth "authorized", so the utility has to
                // keep polling by itself.
                ++polls;
                res.SetContent(polls < 4 ? R"({"status":"pending"})"
                                         : R"({"status":"authorized","server_id":"srv_9",)"
                                           R"("access_token":"tok"})",
                               "application/json");
              });
  // The file SetUp wrote for the daemon; sharing it points the utility at the same port.
  std::string cfg = dir_.path() + "/c.json";
  auto run = RunProgram({BinPath("zavikctl"), "register"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The three escaped bytes are the UTF-8 form of a check mark.
  EXPECT_NE(run.out.find("(Ctrl+C to stop)...\n...\n\xE2\x9C\x93 Server authorized\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"server_id\": \"srv_9\""), std::string::npos) << run.out;
  // Exactly four: polling ends with the first "authorized".
  EXPECT_EQ(polls, 4);

  auto reset = RunProgram({BinPath("zavikctl"), "registration", "reset"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_EQ(call("GET", "/v1/registration").second["status"], "unregistered");
}

}  // namespace
}  // namespace zavik::testing

namespace zavik::testing {
namespace {

// A registered node whose backend never answers a heartbeat still stops
// within its grace period, and lists the remote jobs it took before.
TEST(NetworkDaemonTest, StopsWithAHeartbeatInFlightAndListsRemoteJobs) {
  FakeBackend backend;
  // Atomic because the test sets it while the backend's handler is reading it.
  std::atomic<bool> release{false};
  backend.On("POST", "/v1/servers/heartbeat", [&release](const FakeBackend::Recorded&, http::Response& res) {
    // Holds the answer for up to 300 * 100 ms = 30 s, well past the 8 s allowed for the stop
    // below, unless released earlier.
    for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res.SetContent(R"({"ok":true})", "application/json");
  });
  TempDir dir;
  const std::string data = dir.path() + "/data";
  ASSERT_TRUE(sys::MkdirAll(data));
  // Credentials in place before the start make the daemon a registered node without going through
  // a pairing.
  ASSERT_TRUE(sys::WriteFileAtomic(data + "/credentials.json",
                                   std::string(R"({"server_id":"srv_1","access_token":")") + kToken +
                                       "\"}\n",
                                   0600));
  ASSERT_TRUE(sys::WriteFileAtomic(
      data + "/remote-jobs.json",
      R"([{"remote_job_id":"rjob_1","local_job_id":"job-fastp-1","remote_job":{"id":"rjob_1"},)"
      R"("accepted":true,"terminal_reported":false,"last_local_status":"running",)"
      R"("updated_at":"2030-01-01T00:00:00Z"}])"));
  std::string manifest = dir.Write("tools.json", R"({"version":1,"tools":[]})");
  int port = FreePort();
  std::string cfg = dir.Write(
      "c.json", Daemon::ConfigJson(port, data,
                                   ", \"api_base_url\": \"" + backend.URL() +
                                       "\", \"tools_manifest\": \"" + manifest + "\""));
  Daemon daemon;
  daemon.Start({BinPath("zavik-server"), "-config", cfg});
  ASSERT_TRUE(daemon.WaitHealthy(port)) << daemon.Log();
  // Makes sure that the heartbeat has reached the backend and is being held there before the stop
  // is timed.
  ASSERT_TRUE(backend.WaitForRequests(1)) << daemon.Log();
  EXPECT_EQ(backend.Requests()[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);

  // The listing has to work while the heartbeat is still waiting for its answer.
  auto listed = RunProgram({BinPath("zavikctl"), "remote", "jobs"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("rjob_1"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("job-fastp-1"), std::string::npos) << listed.out;

  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Log();
  // A stop that waited for the backend's answer would take far longer than this, close to the
  // handler's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  EXPECT_EQ(daemon.Log().find(kToken), std::string::npos);
  // Set after the daemon has stopped, since an earlier release would let the heartbeat finish; it
  // frees the handler from the rest of its wait.
  release = true;
}

}  // namespace
}  // namespace zavik::testing
