// The batch script run by a real /bin/sh, with a stand-in "apptainer" that
// records the arguments and environment it got; a task's steps run real
// programs.
#include "slurm/script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "containers/apptainer.h"
#include "sys/link.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

// The empty string must become '' or the argument would vanish from the command line. In the last
// case $, backticks and the backslash stay as they are, since single quotes switch off every
// expansion.
TEST(ShellQuoteTest, Words) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(id)`id`\\"), "'$(id)`id`\\'");
}

class BatchScriptTest : public ::testing::Test {
 protected:
  // NUL separates what is recorded because the names under test contain spaces, quotes and a
  // newline. The file needs its execute bit, set by chmod, for the shell to run it from PATH.
  void SetUp() override {
    // NUL-separated words, then the environment's names of interest.
    tmp_.Write("bin/apptainer",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >'" + tmp_.Sub("argv") + "'\n"
               "printf '%s\\0' \"$APPTAINER_CACHEDIR\" \"$APPTAINER_TMPDIR\" \"$OMP_NUM_THREADS\""
               " >'" + tmp_.Sub("env") + "'\n"
               "exit 3\n");
    ::chmod(tmp_.Sub("bin/apptainer").c_str(), 0755);
  }

  // Runs the script; its exit status.
  int run(const std::string& script) {
    std::string path = tmp_.Write("job.sh", script);
    sys::Command cmd;
    cmd.argv = {"/bin/sh", path};
    cmd.env = {"PATH=" + tmp_.Sub("bin") + ":/usr/bin:/bin"};
    auto ran = sys::Run(cmd);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? ran->exit_code : -1;
  }

  testing::TempDir tmp_{"slurm-script"};
};

// The paths and names carry shell syntax that would create a file named pwned, or change the word,
// if any quoting were lost. The script must hand every argument and variable over byte for byte.
TEST_F(BatchScriptTest, HostileNamesReachApptainerUnchanged) {
  const std::string jobDir = tmp_.Sub("job 'x' $HOME `id`");
  const std::string statusDir = tmp_.Sub("status 'y' $(touch pwned)");
  ASSERT_TRUE(sys::MkdirAll(jobDir));
  ASSERT_TRUE(sys::MkdirAll(statusDir));
  const std::string cacheDir = tmp_.Sub("cache \"$(touch pwned)\"");
  containers::FastpCommand cmd;
  cmd.job_dir = jobDir;
  cmd.image = tmp_.Sub("it's *.sif");
  cmd.input_file = "in'; touch pwned; echo '.fastq\nnext line";
  cmd.output_file = "out $(touch pwned).fastq";
  cmd.json_report = "r`touch pwned`.json";
  cmd.html_report = "r\\.html";
  cmd.threads = 4;
  cmd.thread_env = true;
  auto process = containers::FastpProcess(cacheDir, cmd);
  ASSERT_TRUE(process) << process.error().message();
  auto script = BatchScript(*process, statusDir);
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_TRUE(script->starts_with("#!/bin/sh\n"));

  // A link planted where the exit status goes is replaced, not written through.
  const std::string outside = tmp_.Write("outside", "keep");
  // The script's first rm unlinks this symbolic link itself, so the later rename creates a regular
  // file and the target keeps its text.
  ASSERT_EQ(::symlink(outside.c_str(), (statusDir + "/zavik-exit-status").c_str()), 0);

  EXPECT_EQ(run(*script), 3);
  std::vector<std::string> want(process->argv.begin() + 1, process->argv.end());
  std::string argv = testing::ReadFileOrError(tmp_.Sub("argv"));
  EXPECT_EQ(Split(argv.substr(0, argv.size() - 1), '\0'), want);
  std::string env = testing::ReadFileOrError(tmp_.Sub("env"));
  EXPECT_EQ(Split(env.substr(0, env.size() - 1), '\0'),
            (std::vector<std::string>{cacheDir + "/apptainer", cacheDir + "/tmp", "4"}));
  // A relative touch would land in the working directory, so both that and the temporary directory
  // are checked.
  EXPECT_FALSE(sys::Exists(tmp_.Sub("pwned")));
  EXPECT_FALSE(sys::Exists("pwned"));

  EXPECT_EQ(testing::ReadFileOrError(outside), "keep");
  auto info = sys::Lstat(statusDir + "/zavik-exit-status");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(testing::ReadFileOrError(statusDir + "/zavik-exit-status"), "3\n");
  EXPECT_EQ(testing::ListDir(statusDir), std::vector<std::string>{"zavik-exit-status"});
  // The job's own directory, which its container writes, holds no status.
  EXPECT_EQ(testing::ListDir(jobDir), std::vector<std::string>{});
}

// Each refusal comes from commandLine while the text is built; /jobs/j is never touched, so it
// need not exist. The length given to the std::string in the last case keeps the NUL, at which a
// plain literal would end.
TEST_F(BatchScriptTest, RefusesWhatCannotBeWritten) {
  struct Case {
    sys::Command process;
    std::string message;
  } cases[] = {
      {{.argv = {}}, "batch script: no command"},
      {{.argv = {"apptainer"}, .env = {"1X=a"}},
       "batch script: environment entry \"1X=a\" is not NAME=value"},
      {{.argv = {"apptainer"}, .env = {"NOVALUE"}},
       "batch script: environment entry \"NOVALUE\" is not NAME=value"},
      {{.argv = {"apptainer", std::string("a\0b", 3)}},
       "batch script: argument \"a\\x00b\" holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto script = BatchScript(c.process, "/jobs/j");
    ASSERT_FALSE(script) << c.message;
    EXPECT_EQ(script.error().message(), c.message);
  }
}

// A task's steps in a job directory, their ends in a status directory.
class StepsScriptTest : public BatchScriptTest {
 protected:
  void SetUp() override {
    BatchScriptTest::SetUp();
    ASSERT_TRUE(sys::MkdirAll(job_));
    ASSERT_TRUE(sys::MkdirAll(status_));
  }

  // Runs the script; how it ended, its standard error captured.
  sys::ProcessResult runSteps(const std::vector<ScriptStep>& steps) {
    auto script = StepsScript(steps, status_);
    EXPECT_TRUE(script) << script.error().message();
    if (!script) return {};
    std::string path = tmp_.Write("task.sh", *script);
    auto ran = sys::Run({.argv = {"/bin/sh", path}, .env = {"PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : sys::ProcessResult{};
  }

  // An empty out or err leaves that stream unredirected, so it goes where the script's own does.
  static ScriptStep step(std::vector<std::string> argv, std::string out, std::string err,
                         bool ignoreError = false) {
    return ScriptStep{{.argv = std::move(argv), .stdout_file = out, .stderr_file = err},
                      ignoreError};
  }
  std::string in(const std::string& name) const { return job_ + "/" + name; }

  // These initializers may use tmp_ because a base class is constructed before the members of the
  // class derived from it.
  const std::string job_ = tmp_.Sub("job");
  const std::string status_ = tmp_.Sub("status");
};

// Step 0 succeeds, step 1 fails but is ignored, and step 2 fails with 3 and ends the task, so step
// 3 must leave neither output nor a record. Three recorded ends and the status 3 follow.
TEST_F(StepsScriptTest, StepsRunInOrderUntilAFailureNotIgnored) {
  tmp_.Write("job/in.txt", "reads\n");
  // Noclobber would refuse this name if the script did not remove it before step 0.
  tmp_.Write("job/s0.out", "from an earlier run\n");
  tmp_.Write("status/zavik-steps", "9 0 1 2\n");  // from an earlier run too
  // A link the job planted where a step's output goes is not written through.
  const std::string outside = tmp_.Write("outside", "keep");
  ASSERT_EQ(::symlink(outside.c_str(), in("s1.out").c_str()), 0);

  std::vector<ScriptStep> steps = {
      step({"sh", "-c", "cat; echo \"$GREETING\"; echo to-err >&2"}, in("s0.out"), in("s0.err")),
      step({"false"}, in("s1.out"), in("s1.err"), true),
      step({"sh", "-c", "echo both; echo both-err >&2; exit 3"}, in("s2.log"), in("s2.log")),
      step({"true"}, in("s3.out"), in("s3.err")),
  };
  steps[0].process.env = {"GREETING=it's $HOME"};
  steps[0].process.stdin_file = in("in.txt");
  // Taken from the wall clock in nanoseconds, the same scale as date +%s%N in the script, so the
  // two can be compared.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  sys::ProcessResult r = runSteps(steps);
  EXPECT_EQ(r.exit_code, 3) << r.err;

  EXPECT_EQ(testing::ReadFileOrError(in("s0.out")), "reads\nit's $HOME\n");
  EXPECT_EQ(testing::ReadFileOrError(in("s0.err")), "to-err\n");
  EXPECT_EQ(testing::ReadFileOrError(outside), "keep");
  auto info = sys::Lstat(in("s1.out"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(testing::ReadFileOrError(in("s2.log")), "both\nboth-err\n");
  EXPECT_FALSE(sys::Exists(in("s3.out")));  // after the failure that ended the task

  std::vector<StepEnd> ends = ParseStepEnds(testing::ReadFileOrError(status_ + "/zavik-steps"));
  // The leftover line with index 9 would make this four if the old record had survived.
  ASSERT_EQ(ends.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ends[i].index, i);
    EXPECT_GE(ends[i].start_ns, before);
    EXPECT_LE(ends[i].start_ns, ends[i].end_ns);
    if (i > 0) {
      EXPECT_LE(ends[i - 1].end_ns, ends[i].start_ns);
    }
  }
  EXPECT_EQ(ends[0].exit_code, 0);
  EXPECT_EQ(ends[1].exit_code, 1);
  EXPECT_EQ(ends[2].exit_code, 3);
  EXPECT_EQ(testing::ReadFileOrError(status_ + "/zavik-exit-status"), "3\n");
  EXPECT_EQ(testing::ListDir(status_),
            (std::vector<std::string>{"zavik-exit-status", "zavik-steps"}));

  // Every step succeeding, or failing with ignore_error, is a success.
  r = runSteps({step({"false"}, in("a.out"), in("a.err"), true), step({"true"}, "", "")});
  // The same status directory is used again: the 3 and the three old lines must give way to 0 and
  // two new ones.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing::ReadFileOrError(status_ + "/zavik-exit-status"), "0\n");
  ends = ParseStepEnds(testing::ReadFileOrError(status_ + "/zavik-steps"));
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].exit_code, 1);
  EXPECT_EQ(ends[1].exit_code, 0);
}

// The input may lie where the job writes: only a regular file is read,
// and a FIFO planted there does not hold the task.
TEST_F(StepsScriptTest, StandardInputMustBeARegularFile) {
  tmp_.Write("job/regular", "data\n");
  ASSERT_EQ(::symlink(in("regular").c_str(), in("link").c_str()), 0);
  // No process opens the writing end, so a shell that opened this FIFO for cat would block.
  ASSERT_EQ(::mkfifo(in("fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  // Only the first name may succeed. The link is refused although it points to that same regular
  // file, and the missing file is refused by the same test, since -f fails on it.
  for (const std::string name : {"regular", "link", "fifo", "missing", ""}) {
    SCOPED_TRACE(name);
    ScriptStep cat = step({"cat"}, in("out"), in("err"));
    cat.process.stdin_file = name.empty() ? job_ : in(name);  // "": the directory
    sys::ProcessResult r = runSteps({cat});
    const std::string status = testing::ReadFileOrError(status_ + "/zavik-exit-status");
    if (name == "regular") {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(testing::ReadFileOrError(in("out")), "data\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_EQ(status, "126\n");
    // The refusal is printed outside the step's subshell, so it reaches the script's standard
    // error and not the step's err file.
    EXPECT_EQ(r.err, "step 0: standard input " + cat.process.stdin_file +
                         " is a symbolic link or not a regular file\n");
    auto ends = ParseStepEnds(testing::ReadFileOrError(status_ + "/zavik-steps"));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].exit_code, 126);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(StepsScriptRefusalTest, RefusesWhatCannotBeWritten) {
  const std::string nul("a\0b", 3);
  // The braces read inwards as the case, its list of steps, one step and that step's process. In
  // the case with two steps the first is valid: a fault in a later step must refuse the whole
  // script.
  struct Case {
    std::vector<ScriptStep> steps;
    std::string message;
  } cases[] = {
      {{}, "batch script: no steps"},
      {{{{.argv = {}}}}, "batch script: no command"},
      {{{{.argv = {"true"}}}, {{.argv = {"true"}, .env = {"1X=a"}}}},
       "batch script: environment entry \"1X=a\" is not NAME=value"},
      {{{{.argv = {"true"}, .stdout_file = nul}}},
       "batch script: file \"a\\x00b\" holds a NUL byte"},
      {{{{.argv = {"true"}, .stdin_file = nul}}},
       "batch script: file \"a\\x00b\" holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto script = StepsScript(c.steps, "/jobs/j");
    ASSERT_FALSE(script) << c.message;
    EXPECT_EQ(script.error().message(), c.message);
  }
  // The status directory is checked before the steps, and the valid step here leaves it as the
  // sole cause.
  auto script = StepsScript({{{.argv = {"true"}}}}, nul);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().message(),
            "batch script: status directory \"a\\x00b\" holds a NUL byte");
}

TEST(ParseStepEndsTest, KeepsWellFormedLinesOnly) {
  // Only the lines with index 0, 1 and 8 survive. The line with index 7 holds the largest int64 in
  // its third field, which parses, and one more in its fourth, which does not. 137 is 128+9, a
  // step ended by signal 9.
  const std::string text =
      "0 0 1700000000000000000 1700000000500000000\n"
      "1 137 17 18\n"
      "\n"
      "2 0 17\n"              // a field short
      "3 0 17 18 19\n"        // one too many
      "4 -1 17 18\n"          // negative
      "5 0 17 18N\n"          // not decimal (date without %N)
      "6  0 17 18\n"          // an empty field
      "99999999999 0 1 2\n"   // no int
      "7 1 9223372036854775807 9223372036854775808\n"  // past int64
      "8 2 20 21\n"
      "9 0 30 31";             // no newline: never finished
  std::vector<StepEnd> ends = ParseStepEnds(text);
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].index, 0);
  EXPECT_EQ(ends[0].exit_code, 0);
  EXPECT_EQ(ends[0].start_ns, 1700000000000000000);
  EXPECT_EQ(ends[0].end_ns, 1700000000500000000);
  EXPECT_EQ(ends[1].index, 1);
  EXPECT_EQ(ends[1].exit_code, 137);
  EXPECT_EQ(ends[2].index, 8);
  EXPECT_EQ(ends[2].start_ns, 20);
  EXPECT_EQ(ends[2].end_ns, 21);
  EXPECT_TRUE(ParseStepEnds("").empty());
}

}  // namespace
}  // namespace zavik::slurm
