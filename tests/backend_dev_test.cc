// zavik-backend-dev as a node and a developer meet it: the real program on a
// free loopback port, spoken to over HTTP.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "devbackend/signing.h"
#include "sys/sha256.h"
#include "testing/daemon.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

// Runs one backend process for the whole suite and drives it over HTTP, taking the node's part
// (register, poll, heartbeat, fetch jobs) and the developer's part (authorize, create jobs, list
// objects). The fixture picks a port, starts the process, waits until it answers and offers
// helpers that compose requests; the tests then check statuses, bodies and the process log.
// Pairings and jobs pile up in the shared process, so each test pairs under device IDs of its own.
// This key reaches the backend through its environment and also signs URLs inside the tests, so
// both sides must hold the same value.
constexpr char kKey[] = "test-signing-key-0123456789";

class BackendDevTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port is chosen first because the listen argument, the request helpers and origin() all
    // have to agree on it.
    port_ = FreePort();
    backend_ = new Daemon();
    backend_->Start({BinPath("zavik-backend-dev"), "-listen", "127.0.0.1:" + std::to_string(port_)},
                    {std::string("ZAVIK_DEV_SIGNING_KEY=") + kKey});
    // Start does not wait for the listener, so poll until /dev answers 200. At most 100 rounds
    // with 50 ms between them give about five seconds of sleeping, plus the time the requests
    // take.
    for (int i = 0; i < 100 && Request(port_, "GET", "/dev").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop ends on success and on running out of tries alike, so one more request tells the
    // two apart. The log in the message shows why a start failed.
    ASSERT_EQ(Request(port_, "GET", "/dev").status, 200) << backend_->Log();
  }
  static void TearDownTestSuite() {
    // The process is ended before the object that controls it is freed, and only after the last
    // test of the suite has run.
    backend_->Stop(SIGTERM);
    delete backend_;
  }

  // The extra headers are appended to the header block as they are, so each one must bring its own
  // trailing CRLF.
  static HttpResponse post(const std::string& path, const std::string& json,
                           const std::string& headers = "") {
    return Request(port_, "POST", path, json, "Content-Type: application/json\r\n" + headers);
  }
  // Must equal the scheme, host and port the backend writes into its links. target() cuts exactly
  // this many characters off a URL without comparing them, so a different prefix would give a
  // wrong path.
  static std::string origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  // Starts a pairing for device and returns its code.
  static std::string start(const std::string& device) {
    // The device ID is pasted between the quotes unescaped, so it has to be text that needs no
    // JSON escaping.
    auto r = post("/v1/servers/register/start", R"({"device_id":")" + device + R"("})");
    // EXPECT is used because the fatal ASSERT macros only work in functions returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    return BodyJson(r)["pairing_code"];
  }
  // Pairs a new server: {server ID, token}.
  static std::pair<std::string, std::string> pair(const std::string& device) {
    // Plays the whole handshake: the node asks for a code, the developer authorizes it with an
    // empty mode and no policy, and the node polls. The poll must come last, since a pending
    // pairing has no server ID or token to return.
    std::string code = start(device);
    auto a = post("/dev/authorize", R"({"code":")" + code + R"(","mode":"","resource_policy":null})");
    EXPECT_EQ(a.status, 200) << a.body;
    Json s = BodyJson(Request(port_, "GET", "/v1/servers/register/status?pairing_code=" + code +
                                            "&device_id=" + device));
    return {s["server_id"], s["access_token"]};
  }
  // Posts the pairing form.
  static HttpResponse form(const std::string& fields) {
    // The fields go out exactly as given. Callers do their own percent-encoding, which also lets a
    // test send a broken escape.
    return Request(port_, "POST", "/dev/register", fields,
                   "Content-Type: application/x-www-form-urlencoded\r\n");
  }
  // The pairing's status as the node polls it.
  static Json status(const std::string& code, const std::string& device) {
    // Only the body is returned and the HTTP status is not checked, so callers judge the outcome
    // by the fields they find. The code and the device ID must belong to the same pairing.
    return BodyJson(Request(port_, "GET", "/v1/servers/register/status?pairing_code=" + code +
                                          "&device_id=" + device));
  }
  // Target of a URL on this backend.
  static std::string target(const std::string& url) { return url.substr(origin().size()); }

  // Created and deleted by the suite hooks and not by a test, so the process and everything paired
  // with it outlive the single test.
  static Daemon* backend_;
  static int port_;
};
Daemon* BackendDevTest::backend_;
int BackendDevTest::port_;

// Follows one pairing from the first request to the token, with the refusals met on the way. The
// later steps use the code from the first, so their order matters.
TEST_F(BackendDevTest, PairingByJSON) {
  // A body without device_id is refused before any code is handed out.
  EXPECT_EQ(BodyJson(post("/v1/servers/register/start", "{}"))["error"], "invalid request");
  auto started = post("/v1/servers/register/start", R"({"device_id":"zavik-srv-1"})");
  ASSERT_EQ(started.status, 200);
  Json s = BodyJson(started);
  std::string code = s["pairing_code"];
  // The link has to carry the same code as the JSON, since the developer opens the link while the
  // node polls with the code.
  EXPECT_EQ(s["verification_uri"], origin() + "/dev/register?code=" + code);
  EXPECT_EQ(s["expires_in_seconds"], 600);
  EXPECT_EQ(s["poll_interval_seconds"], 2);
  EXPECT_FALSE(s.contains("server_id"));

  // Left open at the end so the same code can be polled once with its own device ID and once with
  // a foreign one.
  std::string status = "/v1/servers/register/status?pairing_code=" + code + "&device_id=";
  // The whole object is compared, so a pending answer that leaked a server ID or token early would
  // fail here.
  EXPECT_EQ(BodyJson(Request(port_, "GET", status + "zavik-srv-1")), Json({{"status", "pending"}}));
  // A correct code with the wrong device gets the same answer as no registration at all.
  auto other = Request(port_, "GET", status + "zavik-srv-2");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(BodyJson(other)["error"], "registration not found");

  // Well-formed JSON with an unknown code is 404, while JSON that does not parse is 400.
  EXPECT_EQ(post("/dev/authorize", R"({"code":"0000-0000"})").status, 404);
  EXPECT_EQ(post("/dev/authorize", "{").status, 400);
  // The adjacent raw strings join into one JSON object. Mode, organization and policy are set to
  // distinct values so that the poll below can show each one was carried through.
  auto authorized = post("/dev/authorize", R"({"code":")" + code +
                                               R"(","mode":"institutional","organization_id":"lab",)"
                                               R"("resource_policy":{"cpu_threads":4}})");
  ASSERT_EQ(authorized.status, 200) << authorized.body;
  Json a = BodyJson(authorized);
  Json done = BodyJson(Request(port_, "GET", status + "zavik-srv-1"));
  EXPECT_EQ(done["status"], "authorized");
  // Both sides must learn the same server ID, the developer from the authorize answer and the node
  // from its poll.
  EXPECT_EQ(done["server_id"], a["server_id"]);
  EXPECT_EQ(done["mode"], "institutional");
  EXPECT_EQ(done["organization_id"], "lab");
  EXPECT_EQ(done["resource_policy"]["cpu_threads"], 4);
  // The listing check below searches for this prefix, so it would prove nothing if tokens began
  // otherwise.
  EXPECT_EQ(std::string(done["access_token"]).substr(0, 4), "dev_");

  // Device IDs in this suite are spelled with "dev-", so they do not trip the search for "dev_".
  // Finding the server ID as well shows that the listing is not simply empty.
  auto servers = Request(port_, "GET", "/dev/servers");
  EXPECT_EQ(servers.body.find("dev_"), std::string::npos);  // tokens never listed
  EXPECT_NE(servers.body.find(a["server_id"].get<std::string>()), std::string::npos);
}

// A device ID holding a line break stays on its own log line, escaped.
TEST_F(BackendDevTest, ClientTextCannotForgeLogLines) {
  // In a raw string the \n stays two characters, which the JSON parser turns into a real line
  // break. The backend accepts such an ID, so the escaping has to happen when it is logged.
  auto started = post("/v1/servers/register/start",
                      R"({"device_id":"dev-1\n2026/01/01 00:00:00 forged"})");
  EXPECT_EQ(started.status, 200) << started.body;
  std::string log = backend_->Log();
  // The doubled backslash looks for a backslash followed by the letter n, all on the one log line.
  EXPECT_NE(log.find("registration created device=dev-1\\n2026/01/01 00:00:00 forged code="),
            std::string::npos)
      << log;
  // Here \n is a real line break. A match would mean that the client's text had begun a log line
  // of its own.
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << log;
}

TEST_F(BackendDevTest, PairingPage) {
  // The query decodes to <b onclick="x">. It must come back inside the value attribute with the
  // angle brackets and quotes as entities, because a raw quote would end the attribute.
  auto page = Request(port_, "GET", "/dev/register?code=%3Cb%20onclick%3D%22x%22%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("value=\"&lt;b onclick=&quot;x&quot;&gt;\""), std::string::npos);
  EXPECT_EQ(page.body.find("<b onclick"), std::string::npos);

  std::string code = start("dev-form-1");
  // The threads field is empty although cores, memory and jobs are filled in. The pairing is still
  // authorized, but the node receives no policy at all, not a partial one.
  auto ok = form("code=" + code + "&mode=personal&cores=32&threads=&ram_gib=64&jobs=3");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("zAvik Server authorized"), std::string::npos);
  EXPECT_FALSE(status(code, "dev-form-1").contains("resource_policy"));

  code = start("dev-form-2");
  // This device sent no hardware, so the numbers meet no machine limit.
  ASSERT_EQ(form("code=" + code + "&mode=personal&cores=8&threads=16&ram_gib=32&storage_gib=100"
                 "&jobs=2&vram_gib=12&gpu=on").status,
            200);
  // The form counts in GiB and the policy in bytes: 32 becomes 32 * 1073741824 = 34359738368, 100
  // becomes 107374182400 and 12 becomes 12884901888. Ticking gpu enables the GPU with index 0.
  EXPECT_EQ(status(code, "dev-form-2")["resource_policy"],
            Json::parse(R"({"configured":true,"cpu_cores":8,"cpu_threads":16,)"
                        R"("memory_bytes":34359738368,"storage_bytes":107374182400,)"
                        R"("max_concurrent_jobs":2,"gpu_enabled":true,"gpu_indexes":[0],)"
                        R"("vram_limit_bytes":12884901888})"));

  // The form answers errors as plain text with a line end, unlike the JSON endpoints.
  auto unknown = form("code=0000-0000&threads=1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "pairing code not found\n");
  // %zz is not a valid percent escape, so the form is refused before a code is looked up.
  EXPECT_EQ(form("code=%zz").body, "invalid form\n");
  auto put = Request(port_, "PUT", "/dev/register");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed\n");
}

// A node with 2 cores, 4 threads, 7.5 GiB of memory, 40.5 GiB of 100 GiB
// free and one 8 GiB GPU, whose host name and CPU model carry markup.
constexpr char kMachine[] =
    R"({"hostname":"<b>lab\"1</b>","cpu_model":"<script>alert(1)</script>",)"
    R"("physical_cores":2,"logical_cpus":4,"memory_bytes":8053063680,)"
    R"("storage_total_bytes":107374182400,"storage_free_bytes":43486543872,)"
    R"("gpus":[{"vendor":"NVIDIA","model":"T4 & co","memory_bytes":8589934592}]})";

// kMachine is already a JSON object, so it goes in without quotes around it.
std::string startWithHardware(const std::string& device) {
  return R"({"device_id":")" + device + R"(","hardware":)" + kMachine + "}";
}

// The page says which machine asks, offers to send no policy (the
// default) and pre-fills and bounds the grid by the machine's hardware;
// without hardware the grid keeps its fixed suggestion.
TEST_F(BackendDevTest, PairingPageShowsTheMachine) {
  auto started = post("/v1/servers/register/start", startWithHardware("dev-page-1"));
  ASSERT_EQ(started.status, 200) << started.body;
  std::string page = Request(port_, "GET", "/dev/register?code=" +
                                               BodyJson(started)["pairing_code"].get<std::string>())
                         .body;
  // The table shows sizes to one decimal, while the inputs take whole GiB rounded down so that no
  // suggestion exceeds the machine. 8053063680 bytes show as 7.5 GiB but bound ram_gib at 7, and
  // 40.5 GiB of free storage bound storage_gib at 40. The jobs field has no maximum, as no
  // hardware figure limits it.
  for (const char* shown : {
           "<tr><th>Host name</th><td>&lt;b&gt;lab&quot;1&lt;/b&gt;</td></tr>",
           "<tr><th>Device ID</th><td><code>dev-page-1</code></td></tr>",
           "<tr><th>CPU model</th><td>&lt;script&gt;alert(1)&lt;/script&gt;</td></tr>",
           "<tr><th>Physical cores</th><td>2</td></tr>",
           "<tr><th>Logical CPUs</th><td>4</td></tr>",
           "<tr><th>Memory</th><td>7.5 GiB</td></tr>",
           "<tr><th>Storage</th><td>40.5 GiB free of 100.0 GiB</td></tr>",
           "GPU 0: NVIDIA T4 &amp; co, 8.0 GiB",
           R"(<input type="radio" name="policy" value="none" checked> Keep the node's own policy (send none))",
           R"(<input type="radio" name="policy" value="send"> Send this policy)",
           R"(name="cores" min="0" max="2" data-over="more than this machine&apos;s 2 physical cores" value="2">)",
           R"(name="threads" min="1" max="4" data-over="more than this machine&apos;s 4 logical CPUs" value="4">)",
           R"(name="ram_gib" min="1" max="7" data-over="more than this machine&apos;s 7 GiB of memory" value="7">)",
           R"(name="storage_gib" min="0" max="40" data-over="more than this machine&apos;s 40 GiB of free storage" value="40">)",
           R"(name="jobs" min="1" value="1">)",
           R"(name="vram_gib" min="0" max="8" data-over="more than this machine&apos;s 8 GiB of memory on GPU 0" value="8">)",
       }) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
  }
  // The closing tag would appear in this form only if the CPU model had been written unescaped.
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>lab"), std::string::npos);

  std::string bare = Request(port_, "GET", "/dev/register?code=" + start("dev-page-2")).body;
  // In each of these strings value follows min directly, so a max or data-over attribute between
  // them would break the match.
  for (const char* fixed : {R"(name="cores" min="0" value="32">)",
                            R"(name="threads" min="1" value="64">)",
                            R"(name="ram_gib" min="1" value="64">)",
                            R"(name="storage_gib" min="0" value="500">)",
                            R"(name="jobs" min="1" value="3">)",
                            R"(name="vram_gib" min="0" value="12">)",
                            "<code>dev-page-2</code>", "The node sent no hardware inventory"}) {
    EXPECT_NE(bare.find(fixed), std::string::npos) << fixed;
  }
  EXPECT_EQ(bare.find(" max="), std::string::npos);

  // An unknown code still gets a page, but without the section that describes a machine.
  std::string unknown = Request(port_, "GET", "/dev/register?code=0000-0000").body;
  EXPECT_NE(unknown.find("Unknown pairing code."), std::string::npos);
  EXPECT_EQ(unknown.find("Machine asking to pair"), std::string::npos);
}

// The form sends a policy only when asked to, and never one beyond the
// machine's hardware: that is refused and nothing is authorized.
TEST_F(BackendDevTest, PairingFormHonoursThePolicyChoice) {
  // Sits exactly on the limits of kMachine, showing that a value equal to the limit passes. 7 GiB
  // is 7516192768 bytes and 40 GiB is 42949672960. No gpu field is sent, hence gpu_enabled false
  // in the expected policy.
  const std::string within = "cores=2&threads=4&ram_gib=7&storage_gib=40&jobs=1";
  struct Case {
    std::string fields;
    int status;
    std::string body;  // the answer's body, when not the authorized page
    Json policy;       // the policy the node receives; null for none
  } cases[] = {
      {"policy=none&cores=32&threads=64&ram_gib=64&jobs=3", 200, "", nullptr},
      {"policy=send&" + within, 200, "",
       Json::parse(R"({"configured":true,"cpu_cores":2,"cpu_threads":4,)"
                   R"("memory_bytes":7516192768,"storage_bytes":42949672960,)"
                   R"("max_concurrent_jobs":1,"gpu_enabled":false})")},
      {"policy=send&cores=2&threads=64&ram_gib=7&jobs=1", 400,
       "resource policy not sent: threads 64 is more than the machine's 4 logical CPUs; "
       "nothing was authorized\n",
       nullptr},
      // A form without the choice, as a script posts it, is held to the
      // hardware as well.
      {"cores=2&threads=4&ram_gib=8&jobs=1", 400,
       "resource policy not sent: ram_gib 8 is more than the machine's 7 GiB of memory; "
       "nothing was authorized\n",
       nullptr},
      {"policy=maybe&" + within, 400, "invalid form: policy must be none or send\n", nullptr},
  };
  int n = 0;
  // Each case pairs a device of its own, dev-choice-1 onwards, so an authorization in one case
  // cannot hide a refusal in the next. The first case asks for 32 cores on a 2-core machine and
  // still passes, because "none" leaves the numbers unused.
  for (const auto& c : cases) {
    std::string device = "dev-choice-" + std::to_string(++n);
    std::string code = BodyJson(post("/v1/servers/register/start", startWithHardware(device)))
                           ["pairing_code"];
    auto r = form("code=" + code + "&" + c.fields);
    EXPECT_EQ(r.status, c.status) << c.fields << " " << r.body;
    Json s = status(code, device);
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.fields;
      // A refused form must leave the pairing pending, not authorized without a policy.
      EXPECT_EQ(s, Json({{"status", "pending"}})) << c.fields;
      continue;
    }
    EXPECT_EQ(s["status"], "authorized") << c.fields;
    // The default of null makes a missing policy compare equal to the nullptr in the table.
    EXPECT_EQ(s.value("resource_policy", Json(nullptr)), c.policy) << c.fields;
  }
}

// Two servers are paired so that the second token is genuine but belongs to another server. The
// other refusals are a lower-case scheme word and a body that is JSON but not an object.
TEST_F(BackendDevTest, Heartbeats) {
  auto [server, token] = pair("dev-beat");
  auto [other, otherToken] = pair("dev-beat-2");
  std::string beat = R"({"server_id":")" + server + R"(","device_id":"dev-beat",)"
                     R"("resource_policy":{"cpu_threads":4}})";
  struct Case {
    std::string body, auth;
    int status;
  } cases[] = {
      {beat, "Bearer " + token, 200},
      {beat, "Bearer " + otherToken, 401},
      {beat, "bearer " + token, 401},
      {"[1]", "Bearer " + token, 400},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/servers/heartbeat", c.body, "Authorization: " + c.auth + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.auth << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(BodyJson(r), Json({{"ok", true}}));
    }
  }
  // The beat's policy names only cpu_threads, logged as cpu=4. The amounts it leaves out are
  // logged as 0.
  EXPECT_NE(backend_->Log().find("heartbeat server=" + server + " device=dev-beat cpu=4 ram=0 storage=0"),
            std::string::npos);
}

TEST_F(BackendDevTest, JobsAndSignedObjects) {
  auto [server, token] = pair("dev-jobs");
  auto created = post("/dev/jobs/fastp", R"({"server_id":")" + server + R"("})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json job = BodyJson(created);
  std::string id = job["id"];
  // A job can only be created for a server that has been paired.
  EXPECT_EQ(BodyJson(post("/dev/jobs/fastp", R"({"server_id":"srv_none"})"))["error"],
            "unknown server_id");

  auto queue = Request(port_, "GET", "/v1/servers/" + server + "/jobs", "",
                       "Authorization: Bearer " + token + "\r\n");
  ASSERT_EQ(queue.status, 200);
  ASSERT_EQ(BodyJson(queue).size(), 1u);
  // A job nobody has reported on yet carries no update time.
  EXPECT_FALSE(BodyJson(queue)[0].contains("updated_at"));

  // The sample, through its signed URL; tampering is refused.
  std::string download = target(job["inputs"][0]["download_url"]);
  // No Authorization header is sent, as the signature in the URL is what grants access.
  auto sample = Request(port_, "GET", download);
  ASSERT_EQ(sample.status, 200);
  // Size and digest are both checked, the digest against the one the job announces to the node.
  EXPECT_EQ(sample.body.size(), 168u);
  EXPECT_EQ(sys::SHA256Hex(sample.body), job["inputs"][0]["sha256"]);
  std::string upper = download;
  // Starts just behind "sig=" and changes everything up to the end of the URL. The signature is
  // compared with its case, so the upper-case form is refused.
  for (size_t i = upper.find("sig=") + 4; i < upper.size(); ++i) upper[i] = std::toupper(upper[i]);
  EXPECT_EQ(BodyJson(Request(port_, "GET", upper))["error"], "invalid or expired signed URL");
  EXPECT_EQ(Request(port_, "PUT", download, "x").status, 403);  // the method is signed

  // One expiry serves all URLs signed below, so it has to outlast the large uploads.
  Time expires = Now() + std::chrono::minutes(5);
  // Signs with the backend's own key, which makes requests for any job or object name pass the
  // signature check. The refusals below therefore come from the checks behind it. The job
  // parameter hides the outer variable of that name.
  auto signedURL = [&](const std::string& method, const std::string& job, const std::string& name) {
    return target(devbackend::SignedObjectURL(origin(), kKey, method, job, name, expires));
  };
  auto other = Request(port_, "GET", signedURL("GET", id, "other.fastq"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");

  // Uploads: 64 MiB is the most; a name with a space and a '/'; the digest
  // header in upper case passes, a wrong one does not.
  std::string name = "out put/x.fastq";
  // 64 << 20 is 67108864 bytes, the largest body accepted. One byte more, added below, is refused.
  std::string limit(64 << 20, 'a');
  auto stored = Request(port_, "PUT", signedURL("PUT", id, name), limit);
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(BodyJson(stored)["size_bytes"], 64 << 20);
  EXPECT_EQ(BodyJson(Request(port_, "PUT", signedURL("PUT", id, "big"), limit + "a"))["error"],
            "object too large");
  std::string digest = sys::SHA256Hex("hello");
  std::string upperDigest = digest;
  for (char& c : upperDigest) c = std::toupper(c);
  EXPECT_EQ(Request(port_, "PUT", signedURL("PUT", id, "h"), "hello",
                    "X-ZAVIK-SHA256: " + upperDigest + "\r\n").status,
            200);
  // The value has the length of a SHA-256 in hex but is not the digest of "hello".
  EXPECT_EQ(BodyJson(Request(port_, "PUT", signedURL("PUT", id, "bad"), "hello",
                         "X-ZAVIK-SHA256: " + std::string(64, '0') + "\r\n"))["error"],
            "SHA-256 mismatch");
  // The URL is validly signed, so it is the lookup of the job that fails.
  EXPECT_EQ(BodyJson(Request(port_, "PUT", signedURL("PUT", "rjob_none", "h"), "hello"))["error"],
            "job not found");

  Json objects = BodyJson(Request(port_, "GET", "/dev/objects/" + id));
  // "h" is listed first although it was uploaded second, which fits an order by name.
  ASSERT_EQ(objects.size(), 2u);  // nothing of the refused uploads
  EXPECT_EQ(objects[0]["name"], "h");
  EXPECT_EQ(objects[1]["name"], name);

  // A callback moves the job out of the queue.
  auto accepted = post("/v1/jobs/" + id + "/accept", R"({"server_id":")" + server + R"("})",
                       "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(BodyJson(accepted), Json({{"ok", true}, {"job_id", id}, {"status", "accepted"}}));
  // The queue answers an empty array, not null or an error, once its only job is accepted.
  EXPECT_EQ(BodyJson(Request(port_, "GET", "/v1/servers/" + server + "/jobs", "",
                         "Authorization: Bearer " + token + "\r\n")),
            Json::array());
}

// Every refusal of the store reaches the caller with its own status and
// error text.
TEST_F(BackendDevTest, RefusalsAnswerWithTheirStatusAndText) {
  auto [server, token] = pair("dev-refusals");
  auto [other, otherToken] = pair("dev-refusals-2");
  std::string job = BodyJson(post("/dev/jobs/fastp", R"({"server_id":")" + server + R"("})"))["id"];
  auto bearer = [](const std::string& t) { return "Authorization: Bearer " + t + "\r\n"; };
  // The same body serves the heartbeat and the callbacks, since both name the server that the
  // token has to belong to.
  std::string update = R"({"server_id":")" + server + R"("})";
  struct Case {
    std::string what;
    // Holds the answer itself, so the requests are sent while the table is being built, in the
    // order of its rows. The loop afterwards only compares.
    HttpResponse got;
    int status;
    std::string error;
  } cases[] = {
      {"job for an unknown server", post("/dev/jobs/fastp", R"({"server_id":"srv_none"})"), 400,
       "unknown server_id"},
      {"queue with another server's token",
       Request(port_, "GET", "/v1/servers/" + server + "/jobs", "", bearer(otherToken)), 401,
       "unauthorized"},
      {"heartbeat with another server's token",
       post("/v1/servers/heartbeat", update, bearer(otherToken)), 401, "unauthorized"},
      {"callback with another server's token",
       post("/v1/jobs/" + job + "/accept", update, bearer(otherToken)), 401, "unauthorized"},
      {"callback for an unknown job", post("/v1/jobs/rjob_none/accept", update, bearer(token)),
       404, "job not found"},
      {"authorizing an unknown code", post("/dev/authorize", R"({"code":"0000-0000"})"), 404,
       "code not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what;
    // The exact body is compared, including the line end, so an additional field would fail as
    // well.
    EXPECT_EQ(c.got.body, "{\"error\":\"" + c.error + "\"}\n") << c.what;
  }
  // The same call with the right token still succeeds, so the refused callback above did not use
  // the job up.
  auto taken = post("/v1/jobs/" + job + "/accept", update, bearer(token));
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(BodyJson(taken), Json({{"ok", true}, {"job_id", job}, {"status", "accepted"}}));
}

}  // namespace
}  // namespace zavik::testing
