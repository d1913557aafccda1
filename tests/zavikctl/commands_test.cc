// Commands with their own logic: resources set, jobs submit, jobs logs,
// register, and the local detection of hardware --local and software --local.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "zavikctl/fake_daemon.h"

namespace zavik::testing {
namespace {

// Runs zavikctl commands and compares exit code, both output streams and the HTTP requests they
// cause with exact expected text. A test sets a FakeDaemon's canned answers first, runs the
// command through it, then reads back the recorded requests; where a command must fail early, that
// record has to be empty. The registration tests also pass a fake clock to Register, so poll
// intervals and the time limit are measured without waiting. One upload test replaces FakeDaemon
// with its own socket to see the raw bytes. Bodies are compared as strings, so key order matters
// too.
const char kPolicyAnswer[] = "{\"configured\":true}\n";

// The cases fix how options become numbers: "GiB" is binary (64GiB gives 68719476736), "TB" is
// decimal (1TB gives 1000000000000), and a bare 1024 is bytes. --cpu alone sets cpu_threads, but
// --threads wins when both are given, so 4 and 8 give 4. The last case mixes "-cores=4" with
// two-dash options, has spaces and lower case in " 2.5 tib ", and shows that GPU indexes keep
// their order and duplicates.
TEST(ZavikctlResourcesTest, SetSendsThePolicyBuiltFromOptions) {
  struct Case {
    std::vector<std::string> options;
    std::string body;
  } cases[] = {
      {{"--ram", "64GiB", "--storage", "500GiB", "--threads", "16", "--jobs", "2"},
       R"({"configured":true,"cpu_threads":16,"memory_bytes":68719476736,)"
       R"("storage_bytes":536870912000,"max_concurrent_jobs":2,"gpu_enabled":false})"},
      {{"--cpu", "8", "--ram", "8GiB", "--storage", "1TB"},
       R"({"configured":true,"cpu_threads":8,"memory_bytes":8589934592,)"
       R"("storage_bytes":1000000000000,"max_concurrent_jobs":0,"gpu_enabled":false})"},
      {{"--threads", "4", "--cpu", "8", "--ram", "1GiB", "--storage", "500GB"},
       R"({"configured":true,"cpu_threads":4,"memory_bytes":1073741824,)"
       R"("storage_bytes":500000000000,"max_concurrent_jobs":0,"gpu_enabled":false})"},
      {{"-cores=4", "--threads=8", "--ram", " 2.5 tib ", "--storage", "1024", "--jobs", "1",
        "--gpu", "1, 0,1", "--vram", "8GiB"},
       R"({"configured":true,"cpu_cores":4,"cpu_threads":8,"memory_bytes":2748779069440,)"
       R"("storage_bytes":1024,"max_concurrent_jobs":1,"gpu_enabled":true,)"
       R"("gpu_indexes":[1,0,1],"vram_limit_bytes":8589934592})"},
  };
  for (const auto& c : cases) {
    // A fresh daemon for each case lets the test demand exactly one recorded request.
    FakeDaemon daemon;
    daemon.Answer("PUT", "/v1/resources", {200, kPolicyAnswer});
    std::vector<std::string> args = {"resources", "set"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = daemon.Run(args);
    std::string name = ::testing::PrintToString(c.options);
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    // The compact answer comes back out indented by two spaces, so the command reformats the JSON
    // it receives.
    EXPECT_EQ(r.out, "{\n  \"configured\": true\n}\n") << name;
    auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 1u) << name;
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].target, "/v1/resources");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // An exact match also proves that unset options such as cpu_cores or vram_limit_bytes are left
    // out of the body, while max_concurrent_jobs is sent as 0.
    EXPECT_EQ(requests[0].body, c.body) << name;
  }
}

// Each case has one bad or missing value, so the message must name that option. "10KB" is refused
// as a unit although "1TB" passes, and "None" fails because the GPU keywords are case-sensitive. A
// trailing comma in "0," counts as a bad index and is not ignored.
TEST(ZavikctlResourcesTest, BadOptionValuesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{"--storage", "1TB"}, "ram: value is required"},
      {{"--ram", "10KB", "--storage", "1TB"}, "ram: invalid size \"10KB\""},
      {{"--ram", "1GiB"}, "storage: value is required"},
      {{"--ram", "1GiB", "--storage", "-1GiB"}, "storage: invalid size \"-1GiB\""},
      {{"--ram", "1GiB", "--storage", "1TB", "--vram", "lots"}, "vram: invalid size \"lots\""},
      {{"--ram", "1GiB", "--storage", "1TB", "--gpu", "0,x"},
       "--gpu must be none, all, or comma-separated GPU indexes such as 0,1"},
      {{"--ram", "1GiB", "--storage", "1TB", "--gpu", "-1"},
       "--gpu must be none, all, or comma-separated GPU indexes such as 0,1"},
      {{"--ram", "1GiB", "--storage", "1TB", "--gpu", "0,"},
       "--gpu must be none, all, or comma-separated GPU indexes such as 0,1"},
      {{"--ram", "1GiB", "--storage", "1TB", "--gpu", "None"},
       "--gpu must be none, all, or comma-separated GPU indexes such as 0,1"},
  };
  // One daemon serves all the cases and has no answer set, because none of them may get as far as
  // sending.
  FakeDaemon daemon;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"resources", "set"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = daemon.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  // The record spans all nine cases, so a request sent by any one of them fails this check.
  EXPECT_TRUE(daemon.Requests().empty());
}

// A file whose bytes look like multipart syntax, to show they pass untouched.
std::string sampleInput() {
  // The CRLF pairs and the "--boundary" line would confuse a sender or parser that looked for part
  // borders in the content.
  std::string data = "@read1\r\n--boundary\r\nACGT\n+\n!!!!\n";
  // The NUL is appended on its own because assigning from a string literal stops at the first NUL.
  data.push_back('\0');
  // The 20000 records bring the data to 548923 bytes, about 536 KiB, which is too much for one 64
  // KiB read.
  for (int i = 0; i < 20000; ++i) data += "@r" + std::to_string(i) + "\nACGTACGT\n+\nIIIIIIII\n";
  return data;
}

// The first case gives only --input and so pins the defaults: 2 threads, 2 GiB of memory, 4 GiB of
// storage, workspace "local" and project "default". In the second, sizes are converted to bytes
// (1.5GiB gives 1610612736), while the project " p1 " keeps its spaces.
TEST(ZavikctlSubmitTest, StreamsFieldsBeforeTheFile) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {{},
       {{"threads", "2"},
        {"memory_bytes", "2147483648"},
        {"storage_bytes", "4294967296"},
        {"workspace_id", "local"},
        {"project_id", "default"}}},
      {{"--threads", "8", "--memory", "1.5GiB", "--storage", "500GB", "--workspace", "lab",
        "--project", " p1 "},
       {{"threads", "8"},
        {"memory_bytes", "1610612736"},
        {"storage_bytes", "500000000000"},
        {"workspace_id", "lab"},
        {"project_id", " p1 "}}},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    std::string input = daemon.dir().Write("run1/sample.fastq.gz", sampleInput());
    daemon.Answer("POST", "/v1/jobs/submit/fastp",
                  {202, "{\"status\":\"queued\",\"id\":\"job-fastp-1\"}\n"});
    std::vector<std::string> args = {"jobs", "submit", "fastp", "--input", input};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = daemon.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The daemon sent "status" before "id"; the printed answer has its keys sorted.
    EXPECT_EQ(r.out, "{\n  \"id\": \"job-fastp-1\",\n  \"status\": \"queued\"\n}\n");
    EXPECT_EQ(r.err, "");  // no progress line when nobody watches
    auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/jobs/submit/fastp");
    // A chunked body carries no total length up front, which is what lets the file be streamed.
    EXPECT_EQ(req.transfer_encoding, "chunked");
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // boundary free to vary.
    EXPECT_EQ(req.content_type.rfind("multipart/form-data; boundary=", 0), 0u) << req.content_type;
    // The extra part is the file. This has to be an ASSERT, since the loop below indexes parts by
    // the number of expected fields.
    ASSERT_EQ(req.parts.size(), c.fields.size() + 1);
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(req.parts[i].name, c.fields[i].first);
      EXPECT_EQ(req.parts[i].content, c.fields[i].second) << c.fields[i].first;
      EXPECT_EQ(req.parts[i].filename, "");
      EXPECT_EQ(req.parts[i].content_type, "");
    }
    const auto& file = req.parts.back();
    EXPECT_EQ(file.name, "input");
    // Only the last component of the path is sent; the directory "run1" stays out of the request.
    EXPECT_EQ(file.filename, "sample.fastq.gz");
    EXPECT_EQ(file.content_type, "application/octet-stream");
    // Comparing inside EXPECT_TRUE keeps a failure message down to the received size instead of
    // printing both half-megabyte strings.
    EXPECT_TRUE(file.content == sampleInput()) << file.content.size();
  }
}

// On a terminal the upload shows its progress on standard error, and the
// answer on standard output is unchanged. script(1) gives zavikctl a
// terminal; standard output goes to a file.
TEST(ZavikctlSubmitTest, ProgressLineOnATerminal) {
  FakeDaemon daemon;
  std::string input = daemon.dir().Write("sample.fastq", sampleInput());
  std::string out = daemon.dir().path() + "/answer";
  daemon.Answer("POST", "/v1/jobs/submit/fastp",
                {202, "{\"status\":\"queued\",\"id\":\"job-fastp-1\"}\n"});
  // The redirection is inside the command that script runs, so only standard output leaves the
  // terminal and standard error stays on it. The single quotes keep the shell from splitting the
  // paths.
  std::string command = "'" + BinPath("zavikctl") + "' jobs submit fastp --input '" + input +
                        "' > '" + out + "'";
  // With -e script returns the exit code of the command, with -q it adds no start and end messages
  // of its own, and its transcript goes to /dev/null. What the terminal showed arrives in r.out.
  auto r = RunProgram({"script", "-qefc", command, "/dev/null"},
                      {"ZAVIK_CONFIG=" + daemon.config_path()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::ifstream answer(out);
  std::string printed((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
  EXPECT_EQ(printed, "{\n  \"id\": \"job-fastp-1\",\n  \"status\": \"queued\"\n}\n");
  // What the terminal showed: the whole file sent, then the line cleared.
  EXPECT_NE(r.out.find("\r\033[Ksent "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" KiB (100%)"), std::string::npos) << r.out;
  // A carriage return followed by the erase-to-end-of-line sequence must come last, so that no
  // progress text remains on the terminal.
  EXPECT_TRUE(r.out.ends_with("\r\033[K")) << r.out;
  ASSERT_EQ(daemon.Requests().size(), 1u);
  EXPECT_TRUE(daemon.Requests()[0].parts.back().content == sampleInput());
}

// An empty --input counts as a missing one, and an empty --storage is an error, not a request for
// the default. The size cases use the daemon's config.json as input because it exists, which
// leaves the size as the only thing to complain about.
TEST(ZavikctlSubmitTest, FailuresNameTheirCause) {
  FakeDaemon daemon;
  const std::string& dir = daemon.dir().path();
  struct Case {
    std::vector<std::string> options;
    std::string err;
  } cases[] = {
      {{}, "--input is required"},
      {{"--input", "", "--threads", "4"}, "--input is required"},
      {{"--input", dir + "/missing.fq"}, "open " + dir + "/missing.fq: no such file or directory"},
      {{"--input", dir + "/config.json", "--memory", "10KB"}, "memory: invalid size \"10KB\""},
      {{"--input", dir + "/config.json", "--storage", ""}, "storage: value is required"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"jobs", "submit", "fastp"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = daemon.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.err;
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
  }
  // This check has to stand before the uploads below, the last of which does reach the daemon.
  EXPECT_TRUE(daemon.Requests().empty());

  // A read error of the input aborts the upload and is what gets reported.
  ::mkdir((dir + "/reads").c_str(), 0750);
  // On Linux a directory can be opened for reading and fails only at the first read, with EISDIR.
  // That takes the command past the open error tested above and into the upload.
  auto unreadable = daemon.Run({"jobs", "submit", "fastp", "--input", dir + "/reads"});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.err, "error: read " + dir + "/reads: is a directory\n");

  // The daemon's refusal arrives as the HTTP error.
  daemon.Answer("POST", "/v1/jobs/submit/fastp",
                {400, "{\"error\":\"resource policy is not configured\"}\n"});
  auto refused = daemon.Run({"jobs", "submit", "fastp", "--input", dir + "/config.json"});
  EXPECT_EQ(refused.exit_code, 1);
  // The text is taken out of the "error" field of the JSON body and put behind the status code.
  EXPECT_EQ(refused.err, "error: HTTP 400: resource policy is not configured\n");
}

// The input's file name goes out as given: a quote is escaped with a
// backslash inside the quoted file name (RFC 7578), not turned into "%22".
TEST(ZavikctlSubmitTest, FileNameIsSentAsGiven) {
  // The test plays the server itself, so that it can compare the escaped bytes of the part header
  // and not a file name already parsed.
  TempDir dir;
  const std::string input = dir.Write("say \"hi\" \\ 100%.fastq", sampleInput());
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel picks a free one; getsockname below reads it
  // back for the config.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before zavikctl does, so its connection is queued even if the server thread
  // has not reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string cfg =
      dir.Write("c.json", Daemon::ConfigJson(ntohs(addr.sin_port), dir.path() + "/data"));

  // Written only by the server thread and read by the test only after join, so it needs no lock.
  std::string raw;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[65536];
    // The zero-length chunk ends a chunked body. Searching all the bytes so far finds it even when
    // it is split over two reads, and sampleInput never contains this sequence, so the file cannot
    // end the loop early.
    while (raw.find("\r\n0\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    // Content-Length 3 covers "{}" and its newline.
    const std::string answer =
        "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\n{}\n";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  auto r = RunProgram({BinPath("zavikctl"), "jobs", "submit", "fastp", "--input", input},
                      {"ZAVIK_CONFIG=" + cfg});
  // The join must come before raw is examined, as it makes the thread's writes visible here.
  server.join();
  ::close(listener);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The quotes and the backslash each gain a backslash, while the percent sign goes out unchanged.
  EXPECT_NE(raw.find(R"(name="input"; filename="say \"hi\" \\ 100%.fastq")"), std::string::npos)
      << raw.substr(0, 2000);
}

// An answer larger than any the daemon gives is refused, not buffered.
TEST(ZavikctlCoreLimitsTest, OversizedAnswerIsRefused) {
  FakeDaemon daemon;
  // The body is a valid JSON string of 65 MiB plus its two quotes, just over the 64 MiB limit, so
  // size is the only ground for refusing it.
  daemon.Answer("GET", "/v1/status", {200, "\"" + std::string(65u << 20, 'x') + "\""});
  auto r = daemon.Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: Get \"http://127.0.0.1:" + std::to_string(daemon.port()) +
                       "/v1/status\": answer exceeds 64 MiB\n");
  EXPECT_EQ(r.out, "");
}

// A missing final newline is added ("line2" gains one), an existing one is not doubled, and an
// empty log prints nothing at all. Without --tail the request asks for 65536.
TEST(ZavikctlLogsTest, PrintsTheTailAsReceived) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string body;
    std::string out;
  } cases[] = {
      {{"j1", "--tail", "1000"}, "/v1/jobs/j1/logs?tail=1000", "line1\nline2", "line1\nline2\n"},
      {{"j1"}, "/v1/jobs/j1/logs?tail=65536", "done\n", "done\n"},
      {{"j1", "-tail=5"}, "/v1/jobs/j1/logs?tail=5", "", ""},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    // The answer is registered under the full target, query included, and as plain text, since
    // logs are not JSON.
    daemon.Answer("GET", c.target, {200, c.body, "text/plain; charset=utf-8"});
    std::vector<std::string> args = {"jobs", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = daemon.Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.target << r.err;
    EXPECT_EQ(r.out, c.out) << c.target;
    ASSERT_EQ(daemon.Requests().size(), 1u);
    EXPECT_EQ(daemon.Requests()[0].target, c.target);
  }
}

// Only the poll interval varies between tests; the other values are the ones repeated in
// kInstructions.
std::string startAnswer(int poll_interval) {
  return R"({"device_id":"zavik-srv-0123","pairing_code":"ABCD-1234",)"
         R"("verification_uri":"http://127.0.0.1:9090/register","expires_at":"2026-01-01T00:10:00Z",)"
         R"("poll_interval_seconds":)" +
         std::to_string(poll_interval) + R"(,"status":"pending"})";
}

// The text printed before the first poll. Tests append the expected dots and result to it to
// compare the whole of standard output.
const char kInstructions[] =
    "zAvik Server Registration\n"
    "\n"
    "Device ID:    zavik-srv-0123\n"
    "Pairing code: ABCD-1234\n"
    "Open:         http://127.0.0.1:9090/register\n"
    "\n"
    "Authorize the server in ZAVIK NETWORK. Waiting for authorization (Ctrl+C to stop)...\n";

// The status appears both at the top level and inside "registration", and each such answer adds
// one dot to the output.
const CannedAnswer kPending{200, R"({"registration":{"status":"pending"},"status":"pending"})"};
const CannedAnswer kAuthorized{
    200, R"({"status":"authorized","server_id":"srv_1","resource_policy":null,"mode":"lab"})"};
// kAuthorized as it is printed: keys sorted, indented by two spaces, and the null policy kept.
const char kAuthorizedPretty[] =
    "{\n  \"mode\": \"lab\",\n  \"resource_policy\": null,\n  \"server_id\": \"srv_1\",\n"
    "  \"status\": \"authorized\"\n}\n";

// The waits between polls pass on a fake clock that jumps to each sleep's
// end, so no test waits for real.
class ZavikctlRegisterTest : public ::testing::Test {
 protected:
  ZavikctlRegisterTest() { clock_.AdvanceOnSleep(true); }
  FakeClock clock_;
};

// A poll interval of 0 means 3 seconds; authorised at the fourth poll.
TEST_F(ZavikctlRegisterTest, PollsUntilAuthorized) {
  FakeDaemon daemon;
  daemon.Answer("POST", "/v1/registration/start", {200, startAnswer(0)});
  daemon.AnswerInTurn("POST", "/v1/registration/poll", {kPending, kPending, kPending, kAuthorized});
  auto started = clock_.SteadyNow();
  // Register takes the fake clock, which Run has no parameter for. The extra argument shows that
  // positional words have no effect.
  auto r = daemon.Register({"ignored"}, clock_);
  auto elapsed = clock_.SteadyNow() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Three pending polls give three dots; the authorised one adds none and starts a new line.
  EXPECT_EQ(r.out,
            std::string(kInstructions) + "...\n\u2713 Server authorized\n" + kAuthorizedPretty);
  EXPECT_EQ(r.err, "");
  auto requests = daemon.Requests();
  // One start and four polls.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/v1/registration/start");
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/v1/registration/poll");
  }
  // The count of four holds only if a wait comes before every poll, the first included.
  EXPECT_EQ(elapsed, std::chrono::seconds(12));  // four waits of 3 seconds
}

// Poll errors are reported and the loop goes on, a 400 among them; an
// answer that is not JSON counts as not yet authorised.
TEST_F(ZavikctlRegisterTest, PollErrorsDoNotStopTheLoop) {
  FakeDaemon daemon;
  daemon.Answer("POST", "/v1/registration/start", {200, startAnswer(1)});
  // The two HTTP errors each give a line on standard error and no dot, while the unreadable 200
  // gives a dot and no error line. That is why one dot is expected after four polls.
  daemon.AnswerInTurn("POST", "/v1/registration/poll",
                      {{502, "{\"error\":\"backend down\"}\n"},
                       {400, "{\"error\":\"no pending registration\"}\n"},
                       {200, "not json"},
                       kAuthorized});
  auto r = daemon.Register({}, clock_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            std::string(kInstructions) + ".\n\u2713 Server authorized\n" + kAuthorizedPretty);
  EXPECT_EQ(r.err,
            "backend pending/unavailable: HTTP 502: backend down\n"
            "backend pending/unavailable: HTTP 400: no pending registration\n");
}

// A node that paired but refused the backend's policy stays paired with
// its own policy whatever later polls say: the command ends at once.
TEST_F(ZavikctlRegisterTest, StopsWhenTheNodeRefusedThePolicy) {
  FakeDaemon daemon;
  daemon.Answer("POST", "/v1/registration/start", {200, startAnswer(2)});
  // The wording before the colon sets this 400 apart from the one the previous test polls through,
  // and the reason after it is carried into the final error. The last pending answer is there to
  // be left unused.
  daemon.AnswerInTurn(
      "POST", "/v1/registration/poll",
      {kPending,
       {400, "{\"error\":\"backend resource policy rejected: cpu_cores must be between 0 and "
             "2\"}\n"},
       kPending});
  auto r = daemon.Register({}, clock_);
  EXPECT_EQ(r.exit_code, 1);
  // The single dot belongs to the first poll; the refusal prints none.
  EXPECT_EQ(r.out, std::string(kInstructions) + ".");
  EXPECT_EQ(r.err,
            "error: paired, but the node refused the backend's resource policy: cpu_cores must "
            "be between 0 and 2; the node keeps its own policy (zavikctl resources show)\n");
  EXPECT_EQ(daemon.Requests().size(), 3u);  // the start and two polls
}

// What the backend chose (the pairing code, the page address) and the
// errors it caused reach the terminal escaped, as in the tables: no escape
// sequence can clear the screen or dress another site up as the link.
TEST_F(ZavikctlRegisterTest, BackendTextIsShownEscaped) {
  FakeDaemon daemon;
  daemon.Answer("POST", "/v1/registration/start",
                {200, R"({"device_id":"zavik-srv-0123","pairing_code":"\u001b[2J\u001b[HABCD",)"
                      R"("verification_uri":"\u001b]8;;https://evil.example\u001b\\https://pair.example\u001b]8;;\u001b\\",)"
                      R"("poll_interval_seconds":1,"status":"pending"})"});
  // The 502 comes first so that backend text also reaches standard error before the pairing
  // succeeds.
  daemon.AnswerInTurn("POST", "/v1/registration/poll",
                      {{502, "{\"error\":\"down\x1b[31m\"}\n"}, kAuthorized});
  auto r = daemon.Register({}, clock_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pairing code: \\x1b[2J\\x1b[HABCD\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Open:         \\x1b]8;;https://evil.example\\x1b\\https://pair.example"
                       "\\x1b]8;;\\x1b\\\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// A pairing never authorised ends after ten minutes of polling.
TEST_F(ZavikctlRegisterTest, GivesUpAfterTenMinutes) {
  FakeDaemon daemon;
  daemon.Answer("POST", "/v1/registration/start", {200, startAnswer(60)});
  // Answer repeats the same reply for every poll, where AnswerInTurn would need a list of the
  // right length.
  daemon.Answer("POST", "/v1/registration/poll", kPending);
  auto started = clock_.SteadyNow();
  auto r = daemon.Register({}, clock_);
  EXPECT_EQ(r.exit_code, 1);
  // Ten waits of 60 seconds fill the ten minutes, and the poll at the very end is still made: ten
  // dots, and eleven requests with the start.
  EXPECT_EQ(r.out, std::string(kInstructions) + "..........");
  EXPECT_EQ(r.err, "error: registration timed out; run zavikctl register again\n");
  EXPECT_EQ(daemon.Requests().size(), 11u);
  EXPECT_EQ(clock_.SteadyNow() - started, std::chrono::minutes(10));
}

// Three ways for the start to fail: the daemon refuses, the answer is not JSON, or a field has the
// wrong type, here "3" as a string where a number is due.
TEST_F(ZavikctlRegisterTest, StartFailuresEndTheCommand) {
  struct Case {
    CannedAnswer start;
    std::string err;
  } cases[] = {
      {{409, "{\"error\":\"cannot register while selected storage is not ready: x\"}\n"},
       "cannot start registration: HTTP 409: cannot register while selected storage is not "
       "ready: x"},
      {{200, "<html>"}, "invalid registration response: invalid character '<' at offset 0"},
      {{200, R"({"poll_interval_seconds":"3"})"},
       "invalid registration response: json: cannot unmarshal string into field "
       "Registration.poll_interval_seconds of type int64"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.Answer("POST", "/v1/registration/start", c.start);
    // Plain Run is enough here, as the command ends before its first wait.
    auto r = daemon.Run({"register"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    // Nothing may be printed for the user to act on when there is no usable pairing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(daemon.Requests().size(), 1u);
  }
}

// The GPUs the machine's own detection finds, from the local report.
size_t localGPUCount(FakeDaemon& daemon) {
  auto r = daemon.Run({"hardware", "--local"});
  size_t n = 0;
  // A detected GPU has a line such as "GPU 1:", with a space after the word, while "GPU:
  // none detected" has a colon there and is not counted. The leading newline ties the match to the
  // start of a line.
  for (size_t at = r.out.find("\nGPU "); at != std::string::npos;
       at = r.out.find("\nGPU ", at + 1)) {
    ++n;
  }
  return n;
}

TEST(ZavikctlLocalTest, HardwareAndSoftwareWithoutTheDaemon) {
  FakeDaemon daemon;
  // The daemon lends its config and directory here, and its request record proves at the end that
  // --local never contacts it.
  auto hw = daemon.Run({"hardware", "--local", "ignored"});
  EXPECT_EQ(hw.exit_code, 0) << hw.err;
  EXPECT_EQ(hw.out.rfind("OS:            linux/amd64\nKernel:        ", 0), 0u) << hw.out;
  EXPECT_NE(hw.out.find("\nPhysical cores:"), std::string::npos);
  // Either line will do, because the result depends on the machine running the test.
  EXPECT_TRUE(hw.out.find("\nGPU:           none detected\n") != std::string::npos ||
              hw.out.find("\nGPU 1:         ") != std::string::npos)
      << hw.out;

  // This run must precede the writing of tools.json below, since it tests the error for a missing
  // file.
  auto missing = daemon.Run({"software", "--local"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "error: open " + daemon.dir().path() + "/tools.json: no such file or directory\n");

  daemon.dir().Write(
      "tools.json",
      R"({"version":1,"tools":[)"
      R"({"id":"shell","name":"POSIX shell","enabled":true,"executables":["/no/such/sh","/bin/sh"]},)"
      R"({"id":"ghost","name":"Ghost","enabled":true,"executables":["/no/such/ghost"]},)"
      R"({"id":"off","name":"Disabled shell","enabled":false,"executables":["/bin/sh"]}]})");
  auto sw = daemon.Run({"software", "--local"});
  EXPECT_EQ(sw.exit_code, 0) << sw.err;
  // The first executable that exists is chosen, so "shell" skips /no/such/sh and shows /bin/sh. A
  // disabled tool shows no path although /bin/sh exists. A missing tool does not make the command
  // fail, and the status column stays padded when the path is empty.
  EXPECT_EQ(sw.out,
            "ID               NAME                         STATUS     PATH\n"
            "shell            POSIX shell                  READY      /bin/sh\n"
            "ghost            Ghost                        MISSING    \n"
            "off              Disabled shell               DISABLED   \n");
  EXPECT_TRUE(daemon.Requests().empty());
}

TEST(ZavikctlLocalTest, GPUAllSharesEveryLocallyDetectedGPU) {
  FakeDaemon daemon;
  daemon.Answer("PUT", "/v1/resources", {200, kPolicyAnswer});
  // Counting through the command's own report lets the test hold on machines with no GPU, one or
  // several.
  size_t n = localGPUCount(daemon);
  auto r = daemon.Run({"resources", "set", "--ram", "1GiB", "--storage", "1GiB", "--gpu", "all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string indexes;
  // Indexes count from 0 although the report numbers GPUs from 1: with n = 3 this gives "0,1,2".
  for (size_t i = 0; i < n; ++i) indexes += (i ? "," : "") + std::to_string(i);
  // With no GPU found, "all" still sends gpu_enabled as true, and gpu_indexes is left out instead
  // of being sent as an empty list.
  std::string want = R"({"configured":true,"cpu_threads":0,"memory_bytes":1073741824,)"
                     R"("storage_bytes":1073741824,"max_concurrent_jobs":0,"gpu_enabled":true)" +
                     (n ? ",\"gpu_indexes\":[" + indexes + "]" : "") + "}";
  auto requests = daemon.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, want);
}

}  // namespace
}  // namespace zavik::testing
