// How the utility meets a person at the keyboard: unknown words named,
// help that never reaches the daemon, options on either side of the
// arguments, JSON output for scripts, shell completion, and errors that
// say what to do in one line.
#include <gtest/gtest.h>

#include "base/json.h"
#include "zavikctl/fake_daemon.h"

namespace zavik::testing {
namespace {

// Drives the real zavikctl and checks the wording, the output stream and the exit status a user
// meets, along with the request sent, if there is one. Most tests are tables of arguments and
// expected text or routes. Tables that expect a request build a new FakeDaemon per row, so the
// first recorded request belongs to that row; tables of help and unknown words share one and check
// at the end that nothing arrived. The last test runs the generated completion script in bash. The
// constant holds just the start of the general usage, enough to tell it from the help of a single
// command.
constexpr char kUsageStart[] = "zAvik Server control utility\n\nUsage:\n  zavikctl status\n";

TEST(ZavikctlMannersTest, UnknownWordsAreNamed) {
  // An unknown first word ends with 2, an unknown word after a known one with 1 and that command's
  // own usage line. The suggestion repeats the full command, "jobs list" and not just "list".
  // "remove" is close to no tools command, so it gets no suggestion, and "--version" is treated as
  // a mistyped command.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"stauts"}, 2, "error: unknown command \"stauts\"; did you mean \"status\"?\n"},
      {{"--version"}, 2, "error: unknown command \"--version\"; did you mean \"version\"?\n"},
      {{"jobs", "lsit"},
       1,
       "error: unknown command \"jobs lsit\"; did you mean \"jobs list\"?\n"
       "error: usage: zavikctl jobs submit|run|list|show|status|logs|cancel\n"},
      {{"storage", "sett", "/data"},
       1,
       "error: unknown command \"storage sett\"; did you mean \"storage set\"?\n"
       "error: usage: zavikctl storage list|devices|show|set PATH|verify|roles|set-role ROLE "
       "PATH|clear-role ROLE\n"},
      {{"workspace", "projcts", "local"},
       1,
       "error: unknown command \"workspace projcts\"; did you mean \"workspace projects\"?\n"
       "error: usage: zavikctl workspace list|create|show|projects|project create|jobs|job "
       "show|attach\n"},
      {{"tools", "remove", "fastp"},
       1,
       "error: unknown command \"tools remove\"\n"
       "error: usage: zavikctl tools status|pull|self-test TOOL\n"},
  };
  FakeDaemon daemon;
  for (const auto& c : cases) {
    auto r = daemon.Run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_EQ(r.err, c.err) << name;
    // The whole usage follows an unknown command only.
    EXPECT_EQ(r.out.starts_with(kUsageStart), c.exit_code == 2) << name << r.out;
  }
  EXPECT_TRUE(daemon.Requests().empty());
}

TEST(ZavikctlMannersTest, HelpAnywhereIsAnsweredHere) {
  // Kept whole because three rows expect exactly this text: help asked for before a job ID is
  // given, after one, and through the help command. The options are listed with one dash, in
  // alphabetical order, with their defaults.
  const std::string logs_help =
      "Usage:\n  zavikctl jobs logs JOB_ID [--step N] [--stderr] [--tail BYTES]\n\nOptions:\n"
      "  -stderr\n    \tthe step's standard error, not its output\n"
      "  -step int\n    \tthe step whose output to show (0: the first, as jobs show numbers "
      "them); negative: the job's log (default -1)\n"
      "  -tail int\n    \tmaximum bytes from end of log (default 65536)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // the whole help, or a line it holds
  } cases[] = {
      {{"--help"}, ""},
      {{"help"}, ""},
      {{"jobs", "logs", "--help"}, logs_help},
      {{"jobs", "logs", "job-1", "-h"}, logs_help},
      {{"help", "jobs", "logs"}, logs_help},
      {{"jobs", "-h"}, "  zavikctl jobs cancel JOB_ID\n"},
      {{"storage", "set", "--help"}, "  zavikctl storage set PATH\n"},
      {{"storage", "set-role", "jobs", "--help", "/data"},
       "  zavikctl storage set-role ROLE PATH\n"},
      {{"tools", "pull", "--help"}, "  zavikctl tools pull TOOL\n"},
      {{"jobs", "submit", "fastp", "--input", "x.fq", "--help"}, "FASTQ/FASTQ.GZ input file"},
      {{"resources", "set", "-help", "--ram", "1GiB"}, "deprecated alias for --threads"},
      {{"jobs", "list", "--help"}, "output format: table or json"},
      {{"stauts", "--help"}, ""},
  };
  FakeDaemon daemon;
  for (const auto& c : cases) {
    auto r = daemon.Run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    // Help succeeds even after a word that is no command: "stauts --help" prints the general
    // usage, exits 0 and leaves standard error empty.
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.err, "") << name;
    // The form of c.out picks the check. Empty stands for the general usage, text starting with
    // "Usage:" must match in full, and anything else must occur somewhere in the help of one
    // command.
    if (c.out.empty()) {
      EXPECT_TRUE(r.out.starts_with(kUsageStart)) << name << r.out;
    } else if (c.out.starts_with("Usage:")) {
      EXPECT_EQ(r.out, c.out) << name;
    } else {
      // This start rules out the general usage, which opens with the utility's title and also
      // contains lines such as "zavikctl storage set PATH".
      EXPECT_TRUE(r.out.starts_with("Usage:\n")) << name << r.out;
      EXPECT_NE(r.out.find(c.out), std::string::npos) << name << r.out;
    }
  }
  // Some rows would be complete commands without the help option, such as storage set-role jobs
  // /data, so an empty list shows that help stops them before they act.
  EXPECT_TRUE(daemon.Requests().empty());
}

// Options are read wherever they stand; "--" makes what follows arguments.
TEST(ZavikctlMannersTest, OptionsOnEitherSideOfArguments) {
  // After "--" even "--help" is a job ID, so it appears in the path, and tail falls back to its
  // default of 65536. A value can follow its option as the next word or after "=".
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"jobs", "logs", "--tail", "100", "job-1"}, "/v1/jobs/job-1/logs?tail=100"},
      {{"jobs", "logs", "job-1", "-tail=7"}, "/v1/jobs/job-1/logs?tail=7"},
      {{"jobs", "logs", "--", "--help"}, "/v1/jobs/--help/logs?tail=65536"},
      {{"jobs", "status", "--", "-h"}, "/v1/jobs/-h/status"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.Answer("GET", c.target, {200, "{}"});
    auto r = daemon.Run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    // status goes on to ask what doctor asks, for its note on standard
    // error; the answer printed is the first one's.
    auto requests = daemon.Requests();
    ASSERT_GE(requests.size(), 1u) << name;
    if (c.target != "/v1/status") EXPECT_EQ(requests.size(), 1u) << name;
    EXPECT_EQ(requests[0].target, c.target) << name;
  }

  FakeDaemon daemon;
  // The answer is 202, not 200, and the command must still count it as success.
  daemon.Answer("POST", "/v1/jobs/submit/fastp", {202, "{}"});
  std::string input = daemon.dir().Write("s.fq", "@r\nACGT\n+\nIIII\n");
  // The tool's name stands between the options here, with --project after it, where the usage text
  // puts it first.
  auto submitted = daemon.Run(
      {"jobs", "submit", "--threads", "4", "--input", input, "fastp", "--project", "p1"});
  EXPECT_EQ(submitted.exit_code, 0) << submitted.err;
  auto requests = daemon.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The parts are indexed up to 4 below, so at least five must be there. Their order is that of
  // the form and not of the command line: the thread count is part 0 and the project part 4.
  ASSERT_GE(requests[0].parts.size(), 5u);
  EXPECT_EQ(requests[0].parts[0].content, "4");
  EXPECT_EQ(requests[0].parts[4].content, "p1");

  // A word where the form takes none is still a usage error.
  auto stray = daemon.Run({"resources", "set", "--ram", "1GiB", "now", "--storage", "1GiB"});
  EXPECT_EQ(stray.exit_code, 1);
  EXPECT_EQ(stray.err,
            "error: usage: zavikctl resources set --cores N --threads N --ram SIZE --storage "
            "SIZE --jobs N [--gpu none|all|0,1] [--vram SIZE]\n");
  // The one request is the submission above; the refused command added none.
  EXPECT_EQ(daemon.Requests().size(), 1u);
}

// -o json prints what the daemon answered, for every list and show.
TEST(ZavikctlMannersTest, JsonOutputIsTheAnswer) {
  // No route really needs to answer like this; one body serves for every row because the output
  // must not depend on the command. The keys are out of order, and the text holds "<", so the
  // sorting and escaping show in the result.
  const std::string answer = R"({"id":"a<b","ready":true,"items":[{"n":1},{"n":2.5}]})";
  // The rows cover the accepted spellings: -o json, -o=json, --output json, --output=json and
  // --json, before or after the arguments. They also show that jobs, storage and tools without a
  // further word act as their list or show form.
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {
      {{"jobs", "list", "-o", "json"}, "/v1/jobs"},
      {{"jobs", "-o", "json"}, "/v1/jobs"},
      {{"jobs", "show", "j1", "--json"}, "/v1/jobs/j1"},
      {{"jobs", "status", "-o=json", "j1"}, "/v1/jobs/j1/status"},
      {{"workspace", "list", "--output", "json"}, "/v1/workspaces"},
      {{"workspace", "show", "w", "--output=json"}, "/v1/workspaces/w"},
      {{"workspace", "projects", "w", "--json"}, "/v1/workspaces/w/projects"},
      {{"workspace", "jobs", "w", "p", "--json"}, "/v1/workspaces/w/projects/p/jobs"},
      {{"workspace", "job", "show", "w", "p", "j", "--json"}, "/v1/workspaces/w/projects/p/jobs/j"},
      {{"storage", "show", "--json"}, "/v1/storage"},
      {{"storage", "--json"}, "/v1/storage"},
      {{"storage", "verify", "--json"}, "/v1/storage"},
      {{"storage", "list", "--json"}, "/v1/storage/mounts"},
      {{"storage", "devices", "--json"}, "/v1/storage/devices"},
      {{"storage", "roles", "--json"}, "/v1/storage/roles"},
      {{"resources", "show", "--json"}, "/v1/resources"},
      {{"software", "--json"}, "/v1/tools"},
      {{"catalog", "--json"}, "/v1/catalog"},
      {{"hardware", "--json"}, "/v1/hardware"},
      {{"runtime", "--json"}, "/v1/runtime"},
      {{"status", "--json"}, "/v1/status"},
      {{"tools", "status", "fastp", "--json"}, "/v1/containers/fastp"},
      {{"tools", "--json"}, "/v1/tools/images"},
      {{"tools", "list", "-o", "json"}, "/v1/tools/images"},
      {{"registration", "--json"}, "/v1/registration"},
      {{"remote", "jobs", "--json"}, "/v1/remote/jobs"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.Answer("GET", c.target, {200, answer});
    auto r = daemon.Run(c.args);
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.out,
              "{\n  \"id\": \"a\\u003cb\",\n  \"items\": [\n    {\n      \"n\": 1\n    },\n"
              "    {\n      \"n\": 2.5\n    }\n  ],\n  \"ready\": true\n}\n")
        << name;
    // status goes on to ask what doctor asks, for its note on standard
    // error; the answer printed is the first one's.
    auto requests = daemon.Requests();
    ASSERT_GE(requests.size(), 1u) << name;
    // This holds for jobs show as well: with JSON output it does not ask for the job's usage,
    // which it does when run without the option.
    if (c.target != "/v1/status") EXPECT_EQ(requests.size(), 1u) << name;
    EXPECT_EQ(requests[0].target, c.target) << name;
  }

  FakeDaemon daemon;
  daemon.Answer("GET", "/v1/storage", {200, R"({"path":"/data","ready":false})"});
  auto unready = daemon.Run({"storage", "verify", "-o", "json"});
  // A storage that is not ready makes verify fail through the exit status alone. The answer is
  // still printed and standard error stays empty, so a script can read the JSON and test the
  // status separately.
  EXPECT_EQ(unready.exit_code, 1);
  EXPECT_EQ(Json::parse(unready.out), Json::parse(R"({"path":"/data","ready":false})"));
  EXPECT_EQ(unready.err, "");

  // --local is answered without the daemon, so these runs add nothing to the request count checked
  // at the end.
  auto hardware = daemon.Run({"hardware", "--local", "-o", "json"});
  EXPECT_EQ(hardware.exit_code, 0) << hardware.err;
  EXPECT_TRUE(Json::parse(hardware.out).contains("logical_cpus")) << hardware.out;
  // The configuration written by the fake names tools.json in this directory as the tools
  // manifest, so the file has to be in place before software --local runs.
  daemon.dir().Write("tools.json", R"({"version":1,"tools":[{"id":"shell","name":"POSIX shell",)"
                                   R"("enabled":true,"executables":["/bin/sh"]}]})");
  auto software = daemon.Run({"software", "--local", "--json"});
  EXPECT_EQ(software.exit_code, 0) << software.err;
  Json tools = Json::parse(software.out);
  ASSERT_TRUE(tools.is_array() && tools.size() == 1) << software.out;
  // The manifest has neither available nor path. Both are worked out on this machine from the
  // executables list, here from /bin/sh.
  EXPECT_EQ(tools[0]["available"], true);
  EXPECT_EQ(tools[0]["path"], "/bin/sh");

  // Three refusals with status 2 and nothing on standard output: a format that is not known, -o as
  // the last word with no format after it, and a command that has no JSON form.
  struct Refused {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"jobs", "list", "-o", "yaml"},
       "error: unknown output format \"yaml\": use table or json\n"},
      {{"jobs", "list", "-o"}, "error: -o needs a format: table or json\n"},
      {{"jobs", "logs", "j1", "--json"}, "error: zavikctl jobs logs has no JSON output\n"},
  };
  for (const auto& c : refused) {
    auto r = daemon.Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(daemon.Requests().size(), 1u);  // the verify
}

TEST(ZavikctlMannersTest, ErrorsSayWhatToDoInOneLine) {
  TempDir dir;
  // Nothing listens on this port, so both commands below fail to connect.
  std::string cfg = dir.Write("c.json", Daemon::ConfigJson(FreePort(), dir.path()));
  const std::string hint = "; is zavik-server running? (systemctl status zavik-server)\n";
  for (std::string command : {"status", "hardware"}) {
    auto r = RunProgram({BinPath("zavikctl"), command}, {"ZAVIK_CONFIG=" + cfg});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
    // The first newline must be the last character, which holds only for a message of exactly one
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }

  FakeDaemon daemon;
  // The body is spread over several lines and carries the job too, but the message is the text of
  // its error field, so it stays on one line.
  daemon.Answer("POST", "/v1/jobs/j/cancel",
                {409,
                 "{\n  \"error\": \"job is already in terminal state completed\",\n"
                 "  \"job\": {\"id\": \"j\",\n \"status\": \"completed\"}\n}\n"});
  // This body is not JSON, so it is shown itself, with each run of white space turned into one
  // space and the end trimmed: "<html>\n  bad gateway\n</html>\n" becomes "<html> bad gateway
  // </html>".
  daemon.Answer("POST", "/v1/workspaces/w/projects/p/jobs/j/attach",
                {502, "<html>\n  bad gateway\n</html>\n", "text/html"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"jobs", "cancel", "j"}, "error: HTTP 409: job is already in terminal state completed\n"},
      {{"workspace", "attach", "w", "p", "j"}, "error: HTTP 502: <html> bad gateway </html>\n"},
  };
  for (const auto& c : cases) {
    auto r = daemon.Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// The completion script is valid bash and completes from the command table.
TEST(ZavikctlMannersTest, BashCompletion) {
  auto script = RunProgram({BinPath("zavikctl"), "completion", "bash"});
  ASSERT_EQ(script.exit_code, 0) << script.err;
  TempDir dir;
  std::string path = dir.Write("zavikctl.bash", script.out);
  // With -n bash parses the script without running it, so a syntax error is reported here and not
  // as a confusing failure in the rows below.
  auto syntax = RunProgram({"/bin/bash", "-n", path});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;
  // An empty file is enough, since it is there just to be found by the row that completes a file
  // name.
  dir.Write("input.fq", "");
  struct Case {
    // The text is pasted into a bash array, so '' stands for an empty last word, as when Tab is
    // pressed after a space.
    std::string line;  // the words, the last one being completed
    std::string want;  // COMPREPLY, one per line
  } cases[] = {
      {"zavikctl st", "status\nstorage\n"},
      {"zavikctl jobs l", "list\nlogs\n"},
      {"zavikctl jobs logs job-1 --t", "--tail\n"},
      {"zavikctl storage set-role c", "containers\ncache\n"},
      {"zavikctl jobs list -o ''", "table\njson\n"},
      {"zavikctl jobs submit ''", "fastp\n"},
      {"zavikctl jobs submit fastp --input " + dir.path() + "/inp", dir.path() + "/input.fq\n"},
      {"zavikctl workspace project ''", "create\n"},
      {"zavikctl registration ''", "reset\n"},
  };
  for (const auto& c : cases) {
    // Sets by hand what bash would set on Tab, calls the completion function and prints its
    // candidates. For "zavikctl jobs l" there are three words, so COMP_CWORD is 2 and points at
    // "l".
    auto r = RunProgram({"/bin/bash", "-c",
                         "source '" + path + "'; COMP_WORDS=(" + c.line +
                             "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _zavikctl; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\""});
    EXPECT_EQ(r.exit_code, 0) << c.line << r.err;
    // The order of the candidates counts as well: "containers" is expected before "cache", so they
    // are not sorted alphabetically.
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

}  // namespace
}  // namespace zavik::testing
