// The utility's shell: usage, version, configuration, how commands map to
// daemon routes, and how failures end the program.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "zavikctl/fake_daemon.h"

namespace zavik::testing {
namespace {

// Runs the built zavikctl as a child process and compares its exit status, standard output and
// standard error with fixed text. Tests that need no daemon go through runCtl with a chosen
// environment; the others build a FakeDaemon, give it answers before Run, and read Requests
// afterwards to see what was sent. An empty request list proves that a command was settled
// locally. Exit status 2 marks a missing or unknown command or a bad option, 1 a failed command or
// wrong arguments, 0 success or help. The usage text below is compared whole, so it must change
// together with the utility's own.
const char kUsage[] =
    "zAvik Server control utility\n"
    "\n"
    "Usage:\n"
    "  zavikctl status\n"
    "  zavikctl doctor\n"
    "  zavikctl node drain\n"
    "  zavikctl node resume\n"
    "  zavikctl hardware [--local]\n"
    "  zavikctl storage list\n"
    "  zavikctl storage devices\n"
    "  zavikctl storage show\n"
    "  zavikctl storage set PATH\n"
    "  zavikctl storage verify\n"
    "  zavikctl storage roles\n"
    "  zavikctl storage set-role ROLE PATH\n"
    "  zavikctl storage clear-role ROLE\n"
    "  zavikctl resources show\n"
    "  zavikctl resources set --cores N --threads N --ram SIZE --storage SIZE --jobs N [--gpu "
    "none|all|0,1] [--vram SIZE]\n"
    "  zavikctl register\n"
    "  zavikctl registration [reset]\n"
    "  zavikctl software [--local]\n"
    "  zavikctl tools [list]\n"
    "  zavikctl tools status TOOL\n"
    "  zavikctl tools pull TOOL\n"
    "  zavikctl tools self-test TOOL\n"
    "  zavikctl jobs submit fastp --input FILE [--threads N] [--memory SIZE] [--storage SIZE] "
    "[--workspace ID] [--project ID]\n"
    "  zavikctl jobs run TOOL [--input FILE[:PATH]]... [--output PATH]... [--threads N] "
    "[--memory SIZE] [--storage SIZE] [--workspace ID] [--project ID] [--env NAME=VALUE]... "
    "[--workdir DIR] [--stdout PATH] [--stdin PATH] -- ARGV...\n"
    "  zavikctl jobs list\n"
    "  zavikctl jobs show JOB_ID\n"
    "  zavikctl jobs status JOB_ID\n"
    "  zavikctl jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]\n"
    "  zavikctl jobs cancel JOB_ID\n"
    "  zavikctl workspace list\n"
    "  zavikctl workspace create WORKSPACE_ID\n"
    "  zavikctl workspace show WORKSPACE_ID\n"
    "  zavikctl workspace projects WORKSPACE_ID\n"
    "  zavikctl workspace project create WORKSPACE_ID PROJECT_ID\n"
    "  zavikctl workspace jobs WORKSPACE_ID PROJECT_ID\n"
    "  zavikctl workspace job show WORKSPACE_ID PROJECT_ID JOB_ID\n"
    "  zavikctl workspace attach WORKSPACE_ID PROJECT_ID JOB_ID\n"
    "  zavikctl remote jobs\n"
    "  zavikctl catalog\n"
    "  zavikctl runtime\n"
    "  zavikctl config\n"
    "  zavikctl version\n"
    "\n"
    "Examples:\n"
    "  zavikctl resources set --cores 32 --threads 64 --ram 64GiB --storage 500GiB --jobs 3 "
    "--gpu all\n"
    "  zavikctl tools pull fastp\n"
    "  zavikctl tools self-test fastp\n"
    "  zavikctl workspace create local\n"
    "  zavikctl workspace project create local default\n"
    "  zavikctl jobs submit fastp --input sample.fastq.gz --threads 8 --memory 8GiB "
    "--workspace local --project default\n"
    "  zavikctl jobs run bwa --input ref.fa --input r1.fq --stdout aln.sam --output aln.sam "
    "--threads 4 -- bwa mem -t 4 /work/ref.fa /work/r1.fq\n"
    "  zavikctl jobs list\n"
    "  zavikctl register\n";

// RunProgram takes the program's path as the first element of argv, so the path from BinPath goes
// ahead of args. An env entry is a single NAME=VALUE string. The result is returned unjudged, and
// the caller checks the exit status and both streams.
ProgramResult runCtl(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {BinPath("zavikctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env);
}

// An unknown command is named on standard error; asking for help is no
// error.
TEST(ZavikctlCoreTest, MissingOrUnknownCommandPrintsUsageAndExits2) {
  // No arguments and -h print the same usage with nothing on standard error, and differ just in
  // the exit status, 2 against 0. Command names are case-sensitive: "STATUS" is refused, yet it is
  // close enough to "status" to earn the suggestion.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{}, 2, ""},
      {{"frobnicate"}, 2, "error: unknown command \"frobnicate\"\n"},
      {{"STATUS"}, 2, "error: unknown command \"STATUS\"; did you mean \"status\"?\n"},
      {{"-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    // The configuration path does not exist on purpose. Loading it would end the program with
    // status 1 and a "cannot load config" message, so the expected results hold only if these
    // cases are settled before the configuration is read.
    auto r = runCtl(c.args, {"ZAVIK_CONFIG=/nonexistent/config.json"});
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    // The usage goes to standard output even when the exit status is 2; standard error carries no
    // more than the line naming the unknown word.
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ZavikctlCoreTest, VersionNeedsNoConfiguration) {
  // As with the usage, a configuration that cannot be opened shows that version does not depend on
  // one.
  auto r = runCtl({"version"}, {"ZAVIK_CONFIG=/nonexistent/config.json"});
  EXPECT_EQ(r.exit_code, 0);
  // The number 0.5.1 also stands in the "jobs submit fastp only" message expected by
  // UsageErrorsContactNobody, so the two have to be kept in step.
  EXPECT_EQ(r.out, "zavikctl 0.5.1\n");
}

TEST(ZavikctlCoreTest, ConfigurationFailures) {
  TempDir dir;
  // Well-formed JSON that lacks three of the four required settings. The expected message lists
  // the four required names together, including server_name, which is present here.
  std::string incomplete = dir.Write("incomplete.json", R"({"server_name": "x"})");
  struct Case {
    std::string env;
    std::string err;
  } cases[] = {
      {"ZAVIK_CONFIG=" + dir.path() + "/absent.json",
       "error: cannot load config: open " + dir.path() +
           "/absent.json: no such file or directory\n"},
      {"ZAVIK_CONFIG=" + incomplete,
       "error: cannot load config: invalid configuration: server_name, api_base_url, "
       "listen_address and data_dir are required\n"},
  };
  for (const auto& c : cases) {
    // The commands differ in what they do after loading: status and software would go on to the
    // daemon, while config would just print the record. The same failure from the three shows that
    // loading comes first. With two broken configurations this makes six runs.
    for (std::string command : {"status", "config", "software"}) {
      auto r = runCtl({command}, {c.env});
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err) << command;
    }
  }
}

TEST(ZavikctlCoreTest, ConfigPrintsTheLoadedRecordInFieldOrder) {
  FakeDaemon daemon;
  auto r = daemon.Run({"config"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string& d = daemon.dir().path();
  // The text is compared as a string and not as parsed JSON, because the order of the fields is
  // part of what is tested. The port and the temporary directory differ from run to run and are
  // spliced in. Empty and false values are printed too, as mode and accept_personal_jobs show.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"server_name\": \"test-node\",\n"
            "  \"api_base_url\": \"http://127.0.0.1:1\",\n"
            "  \"register_url\": \"https://network.zavik.io/server/register\",\n"
            "  \"listen_address\": \"127.0.0.1:" +
                std::to_string(daemon.port()) +
                "\",\n"
                "  \"data_dir\": \"" +
                d +
                "/data\",\n"
                "  \"tools_manifest\": \"" +
                d +
                "/tools.json\",\n"
                "  \"container_dir\": \"/opt/zavik/containers\",\n"
                "  \"database_dir\": \"/opt/zavik/databases\",\n"
                "  \"mode\": \"\",\n"
                "  \"accept_personal_jobs\": false,\n"
                "  \"personal_credits_enabled\": false,\n"
                "  \"heartbeat_seconds\": 30,\n"
                "  \"job_task_limit\": 1024\n"
                "}\n");
  // config answers from the file alone, so the running daemon must not have been asked anything.
  EXPECT_TRUE(daemon.Requests().empty());
}

// Commands whose answer is printed as pretty JSON: the request each sends.
TEST(ZavikctlCoreTest, CommandsSendTheirRequestAndPrintPrettyJSON) {
  // A row gives the arguments and the one request they must turn into. An empty body means that
  // neither a body nor a content type is expected. Extra words after status are ignored, and
  // resources without a second word acts as resources show.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
    std::string body;  // the JSON body sent, if any
  } cases[] = {
      {{"status"}, "GET", "/v1/status", ""},
      {{"status", "extra"}, "GET", "/v1/status", ""},
      {{"runtime"}, "GET", "/v1/runtime", ""},
      {{"resources"}, "GET", "/v1/resources", ""},
      {{"resources", "show"}, "GET", "/v1/resources", ""},
      // A relative path is taken where zavikctl runs.
      {{"storage", "set", "rel/dir"},
       "PUT",
       "/v1/storage",
       Json{{"path", std::filesystem::current_path().string() + "/rel/dir"}}.dump()},
      {{"storage", "set-role", "models", "."},
       "PUT",
       "/v1/storage/roles/models",
       Json{{"path", std::filesystem::current_path().string() + "/."}}.dump()},
      {{"storage", "set-role", "jobs", "/data/jobs"},
       "PUT",
       "/v1/storage/roles/jobs",
       R"({"path":"/data/jobs"})"},
      // White space around a path is no part of it: an absolute path stays
      // absolute.
      {{"storage", "set", " /srv/data"}, "PUT", "/v1/storage", R"({"path":"/srv/data"})"},
      {{"storage", "set-role", "jobs", "\t/data/jobs \n"},
       "PUT",
       "/v1/storage/roles/jobs",
       R"({"path":"/data/jobs"})"},
      {{"storage", "set", " rel/dir "},
       "PUT",
       "/v1/storage",
       Json{{"path", std::filesystem::current_path().string() + "/rel/dir"}}.dump()},
      {{"storage", "clear-role", "cache"}, "DELETE", "/v1/storage/roles/cache", ""},
      {{"tools", "status", "fastp"}, "GET", "/v1/containers/fastp", ""},
      {{"tools", "pull", "fastp"}, "POST", "/v1/containers/fastp/pull", ""},
      {{"tools", "self-test", "fastp"}, "POST", "/v1/self-test/fastp", ""},
      // Identifiers stay one path segment, whatever they hold.
      {{"tools", "self-test", "../registration/poll"},
       "POST",
       "/v1/self-test/..%2Fregistration%2Fpoll",
       ""},
      {{"jobs", "show", "job-1"}, "GET", "/v1/jobs/job-1", ""},
      {{"jobs", "status", "job-1"}, "GET", "/v1/jobs/job-1/status", ""},
      {{"jobs", "cancel", "job-1"}, "POST", "/v1/jobs/job-1/cancel", ""},
      {{"jobs", "show", ".."}, "GET", "/v1/jobs/%2E%2E", ""},
      {{"workspace", "create", "local"}, "PUT", "/v1/workspaces/local", ""},
      {{"workspace", "show", "local"}, "GET", "/v1/workspaces/local", ""},
      {{"workspace", "project", "create", "local", "default"},
       "PUT",
       "/v1/workspaces/local/projects/default",
       ""},
      {{"workspace", "job", "show", "local", "default", "job-1"},
       "GET",
       "/v1/workspaces/local/projects/default/jobs/job-1",
       ""},
      {{"workspace", "attach", "local", "default", "job-1"},
       "POST",
       "/v1/workspaces/local/projects/default/jobs/job-1/attach",
       ""},
      {{"registration"}, "GET", "/v1/registration", ""},
      {{"registration", "reset"}, "DELETE", "/v1/registration", ""},
  };
  for (const auto& c : cases) {
    // A new daemon for each row keeps the recorded requests apart, so requests[0] is the first one
    // this row sent.
    FakeDaemon daemon;
    // The answer is tied to this method and target. A request to another route would get 404, and
    // the exit status check below would fail. The body has its keys out of order, a number in
    // exponent form and angle brackets, to show what printing does to them.
    daemon.Answer(c.method, c.target, {200, "{\"z\":[1,2e0],\"a\":\"<b>\"}\n"});
    auto r = daemon.Run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.out, "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"z\": [\n    1,\n    2\n  ]\n}\n")
        << name;
    auto requests = daemon.Requests();
    // A job shown is followed by the question of its usage (none here);
    // status by those of the node's readiness.
    const bool showsJob = c.args[0] == "jobs" && c.args[1] == "show";
    // The count for status is left open because its readiness questions follow the first request.
    // Elsewhere it is exact, and it is asserted rather than expected because the checks below
    // index into the list.
    if (c.args[0] != "status") {
      ASSERT_EQ(requests.size(), showsJob ? 2u : 1u) << name;
    }
    if (showsJob) {
      // No answer is registered for the usage route, so the fake replies 404. The command must
      // still exit 0 and print the job, which means that a failed usage question does not fail
      // jobs show.
      EXPECT_EQ(requests[1].target, c.target + "/usage") << name;
    }
    EXPECT_EQ(requests[0].method, c.method) << name;
    // The fake keeps the target as it was sent, so the escapes are compared undecoded.
    // "../registration/poll" must arrive as ..%2Fregistration%2Fpoll, and ".." as %2E%2E, since a
    // bare ".." would be a step up the path and not a job's name.
    EXPECT_EQ(requests[0].target, c.target) << name;
    // A relative path is joined to the current directory without being tidied: "." is sent as that
    // directory followed by "/.". The child runs in the same directory as this test, which is why
    // current_path() predicts the result.
    EXPECT_EQ(requests[0].body, c.body) << name;
    EXPECT_EQ(requests[0].content_type, c.body.empty() ? "" : "application/json") << name;
  }
}

// node drain and node resume send the state and print one line once the
// daemon confirms it; an answer that does not confirm it is an error.
TEST(ZavikctlCoreTest, NodeDrainAndResume) {
  // The answers all arrive with HTTP 200, so the status code is not enough: the command compares
  // the draining value with the one it asked for. resume answered with "{}" has no such value and
  // is reported as draining=none.
  struct Case {
    std::string command;
    std::string answer;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"drain", "{\"draining\":true}\n", 0,
       "node draining: queued jobs wait, running jobs finish\n", ""},
      {"resume", "{\"draining\":false}\n", 0, "node resumed: queued jobs are admitted again\n",
       ""},
      {"drain", "{\"draining\":false}\n", 1, "",
       "error: invalid drain response: the daemon answered draining=false\n"},
      {"resume", "{}", 1, "", "error: invalid drain response: the daemon answered draining=none\n"},
      {"drain", "<html>", 1, "", "error: invalid drain response: "},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    // drain and resume use the same route, and the body alone tells them apart.
    daemon.Answer("POST", "/v1/node/drain", {200, c.answer});
    auto r = daemon.Run({"node", c.command});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command << " " << c.answer << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer;
    // The match is on the beginning because, for the "<html>" answer, the expected text stops
    // where the JSON parser's own message starts.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.answer << ": " << r.err;
    auto requests = daemon.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request must be right even in the rows that end in an error, since the refusal comes
    // from the answer.
    EXPECT_EQ(requests[0].body, c.command == "drain" ? R"({"draining":true})"
                                                     : R"({"draining":false})");
    EXPECT_EQ(requests[0].content_type, "application/json");
  }
  FakeDaemon daemon;
  // With an HTTP failure the command reports the status and the text of the error field, and does
  // not go on to judge the draining value.
  daemon.Answer("POST", "/v1/node/drain", {500, "{\"error\":\"write drain.json: no space\"}\n"});
  auto failed = daemon.Run({"node", "drain"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "error: HTTP 500: write drain.json: no space\n");
}

TEST(ZavikctlCoreTest, DaemonErrorsEndWithHTTPStatusAndBody) {
  FakeDaemon daemon;
  // The white space around the JSON must not reach the message. The text of the error field is
  // printed after the status code, and other fields, such as job in the next answer, are left out.
  daemon.Answer("GET", "/v1/status", {400, "  {\"error\":\"bad request\"}\n\n"});
  daemon.Answer("POST", "/v1/jobs/j/cancel",
                {409, "{\"error\":\"job is completed\",\"job\":{}}\n"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"status"}, "error: HTTP 400: bad request\n"},
      {{"jobs", "cancel", "j"}, "error: HTTP 409: job is completed\n"},
      {{"runtime"}, "error: HTTP 404: 404 page not found\n"},
  };
  // runtime has no registered answer, so it meets the fake's 404. That body is plain text, not
  // JSON, and is printed as it stands after the status, which is why 404 appears twice in the
  // expected line.
  for (const auto& c : cases) {
    auto r = daemon.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ZavikctlCoreTest, UnreachableDaemonIsATransportError) {
  TempDir dir;
  // Nothing is started on this port, so the connection itself fails and there is no HTTP status to
  // report.
  int port = FreePort();
  std::string cfg = dir.Write("c.json", Daemon::ConfigJson(port, dir.path()));
  auto r = runCtl({"status"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(r.exit_code, 1);
  // The expected text ends at the colon after the URL, because the reason that follows comes from
  // the system or the HTTP client.
  std::string prefix = "error: Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/status\": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  auto hw = runCtl({"hardware"}, {"ZAVIK_CONFIG=" + cfg});
  EXPECT_EQ(hw.exit_code, 1);
  // hardware puts its own sentence before the same transport error. rfind with position 0 can
  // match only at the start of the string, so it serves as a prefix test here.
  EXPECT_EQ(hw.err.rfind("error: zAvik Server is not responding: Get \"http://", 0), 0u) << hw.err;
}

// Wrong arguments end through fatal before anything is sent; an unknown
// word (without a close name here) is named first.
TEST(ZavikctlCoreTest, UsageErrorsContactNobody) {
  // unknown holds the words that must be named in an extra first line. Rows that leave it out
  // expect the usage line alone, mostly because the words are known and their number is wrong;
  // "registration frob" is also answered with the usage alone.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string unknown = "";
  } cases[] = {
      {{"tools", "status"}, "usage: zavikctl tools status|pull|self-test TOOL"},
      {{"tools", "pull", "a", "b"}, "usage: zavikctl tools status|pull|self-test TOOL"},
      {{"tools", "frob", "fastp"}, "usage: zavikctl tools status|pull|self-test TOOL", "tools frob"},
      {{"storage", "set"}, "usage: zavikctl storage set PATH"},
      {{"storage", "set", "a", "b"}, "usage: zavikctl storage set PATH"},
      {{"storage", "set-role", "jobs"}, "usage: zavikctl storage set-role ROLE PATH"},
      {{"storage", "clear-role"}, "usage: zavikctl storage clear-role ROLE"},
      {{"storage", "frob"},
       "usage: zavikctl storage list|devices|show|set PATH|verify|roles|set-role ROLE "
       "PATH|clear-role ROLE",
       "storage frob"},
      {{"resources", "frob"}, "usage: zavikctl resources show|set", "resources frob"},
      {{"jobs", "show"}, "usage: zavikctl jobs show JOB_ID"},
      {{"jobs", "status", "a", "b"}, "usage: zavikctl jobs status JOB_ID"},
      {{"jobs", "cancel"}, "usage: zavikctl jobs cancel JOB_ID"},
      {{"jobs", "logs"}, "usage: zavikctl jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]"},
      {{"jobs", "submit"},
       "usage: zavikctl jobs submit fastp --input FILE [--threads N] [--memory SIZE] "
       "[--storage SIZE] [--workspace ID] [--project ID]"},
      {{"jobs", "submit", "bwa", "--input", "x"}, "v0.5.1 supports jobs submit fastp only"},
      {{"jobs", "frob"}, "usage: zavikctl jobs submit|run|list|show|status|logs|cancel", "jobs frob"},
      {{"workspace", "create"}, "usage: zavikctl workspace create WORKSPACE_ID"},
      {{"workspace", "show", "a", "b"}, "usage: zavikctl workspace show WORKSPACE_ID"},
      {{"workspace", "projects"}, "usage: zavikctl workspace projects WORKSPACE_ID"},
      {{"workspace", "project", "create", "local"},
       "usage: zavikctl workspace project create WORKSPACE_ID PROJECT_ID"},
      {{"workspace", "project", "make", "a", "b"},
       "usage: zavikctl workspace project create WORKSPACE_ID PROJECT_ID",
       "workspace project make"},
      {{"workspace", "jobs", "local"}, "usage: zavikctl workspace jobs WORKSPACE_ID PROJECT_ID"},
      {{"workspace", "job", "show", "a", "b"},
       "usage: zavikctl workspace job show WORKSPACE_ID PROJECT_ID JOB_ID"},
      {{"workspace", "attach", "a", "b"},
       "usage: zavikctl workspace attach WORKSPACE_ID PROJECT_ID JOB_ID"},
      {{"workspace", "frob"},
       "usage: zavikctl workspace list|create|show|projects|project create|jobs|job show|attach",
       "workspace frob"},
      {{"registration", "reset", "extra"}, "usage: zavikctl registration [reset]"},
      {{"registration", "frob"}, "usage: zavikctl registration [reset]"},
      {{"remote"}, "usage: zavikctl remote jobs"},
      {{"remote", "list"}, "usage: zavikctl remote jobs", "remote list"},
      {{"remote", "jobs", "x"}, "usage: zavikctl remote jobs"},
      {{"node"}, "usage: zavikctl node drain|resume"},
      {{"node", "pause"}, "usage: zavikctl node drain|resume", "node pause"},
      {{"node", "drain", "now"}, "usage: zavikctl node drain|resume"},
      {{"doctor", "now"}, "usage: zavikctl doctor"},
  };
  // One daemon serves the whole table, so the single check after the loop covers every row: a
  // request from any of them would leave the list non-empty.
  FakeDaemon daemon;
  for (const auto& c : cases) {
    auto r = daemon.Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // For "tools frob" this gives two lines, first the unknown command "tools frob" and then the
    // usage of tools. Both carry their own "error: " prefix, and the order is fixed by the exact
    // comparison below.
    std::string named = c.unknown.empty() ? "" : "error: unknown command \"" + c.unknown + "\"\n";
    EXPECT_EQ(r.err, named + "error: " + c.message + "\n");
  }
  EXPECT_TRUE(daemon.Requests().empty());
}

TEST(ZavikctlCoreTest, OptionErrorsExit2AndHelpExits0) {
  FakeDaemon daemon;
  auto bad = daemon.Run({"resources", "set", "--bogus", "1"});
  // A bad option ends with 2, unlike the wrong arguments in the test above, which end with 1.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos) << bad.err;
  // The command's option help follows the error on standard error. Phrases are searched for one by
  // one, so the layout and the order of the options are not tied down here.
  for (std::string help : {"shared physical CPU cores (optional)", "deprecated alias for --threads",
                           "shared RAM, e.g. 64GiB", "none or all", "optional VRAM limit"}) {
    EXPECT_NE(bad.err.find(help), std::string::npos) << help;
  }
  // The value is checked before the log is requested. The message names the option with one dash,
  // -tail, although it was typed with two.
  auto number = daemon.Run({"jobs", "logs", "job-1", "--tail", "lots"});
  EXPECT_EQ(number.exit_code, 2);
  EXPECT_NE(number.err.find("invalid value \"lots\" for flag -tail"), std::string::npos);
  EXPECT_NE(number.err.find("maximum bytes from end of log"), std::string::npos);
  // Requested help goes to standard output with status 0, whereas the help after a bad option goes
  // to standard error. It also wins over the missing --input, which would otherwise be a usage
  // error.
  auto help = daemon.Run({"jobs", "submit", "fastp", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("FASTQ/FASTQ.GZ input file"), std::string::npos) << help.out;
  EXPECT_TRUE(daemon.Requests().empty());
}

}  // namespace
}  // namespace zavik::testing
