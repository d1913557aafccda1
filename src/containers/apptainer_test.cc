#include "containers/apptainer.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "sys/file.h"
#include "testing/apptainer.h"
#include "testing/files.h"

namespace zavik::containers {
namespace {

using testing::FakeApptainer;
using testing::ReadFileOrEmpty;
using testing::ScopedEnv;
using testing::Storage;
using testing::WriteFile;

constexpr char kReads[] =
    "@zavik_read_1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n"
    "@zavik_read_2\nTGCATGCATGCATGCATGCATGCATGCATGCA\n+\nIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n";

TEST(TrimOutputTest, TrimsThenKeepsTheLastBytes) {
  // Exactly as long as the limit, so one more byte in front must be cut. In the "head" case
  // trimming comes first: it removes " \n", and the last kOutputTailBytes bytes are then all 'z'.
  // Cutting first would keep " \n" inside the limit and return two bytes too few.
  const std::string tail(kOutputTailBytes, 'z');
  struct Case {
    std::string in, want;
  };
  // The last case sits on the boundary: with its line break the input is one byte over the limit,
  // and without it the text fits exactly, so the first 'a' must survive.
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"  FATAL: no space left\n\n", "FATAL: no space left"},
      {"head" + tail + " \n", tail},
      {std::string(kOutputTailBytes - 1, 'a') + "b\n", std::string(kOutputTailBytes - 1, 'a') + "b"},
  };
  // The inputs can be as long as the limit, so a failure message quotes just their first 40 bytes.
  for (const auto& c : cases) EXPECT_EQ(TrimOutput(c.in), c.want) << Quote(c.in.substr(0, 40));
}

TEST(ApptainerTest, DirectoriesEnvironmentAndFastpArguments) {
  ApptainerDirs dirs = ApptainerDirsIn("/srv/cache");
  EXPECT_EQ(dirs.cache_dir, "/srv/cache/apptainer");
  EXPECT_EQ(dirs.tmp_dir, "/srv/cache/tmp");
  // Vectors compare in order, so this also fixes the cache directory before the temporary one.
  EXPECT_EQ(ApptainerEnv("/srv/cache"),
            (std::vector<std::string>{"APPTAINER_CACHEDIR=/srv/cache/apptainer",
                                      "APPTAINER_TMPDIR=/srv/cache/tmp"}));
  FastpCommand cmd{.job_dir = "/srv/jobs/job-fastp-1",
                   .image = "/srv/containers/fastp-0.23.4.sif",
                   .input_file = "input.fastq.gz",
                   .output_file = "output.fastq.gz",
                   .json_report = "fastp.json",
                   .html_report = "fastp.html",
                   .threads = 12,
                   .thread_env = false,
                   .log_file = ""};
  // The part that does not depend on the network setting. The job directory is bound at /work, so
  // file names given relative to it show up as container paths: input.fastq.gz becomes
  // /work/input.fastq.gz.
  const std::vector<std::string> tail = {
      "--bind", "/srv/jobs/job-fastp-1:/work", "/srv/containers/fastp-0.23.4.sif", "fastp",
      "--in1", "/work/input.fastq.gz", "--out1", "/work/output.fastq.gz", "--thread", "12",
      "--json", "/work/fastp.json", "--html", "/work/fastp.html"};
  // Takes head by value and appends the shared tail to that copy, so both expectations differ in
  // nothing but the options before --bind.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // By default the run gets a network namespace of its own.
  EXPECT_EQ(FastpArgs(cmd), with({"exec", "--contain", "--cleanenv", "--no-eval", "--net",
                                  "--network", "none"}));
  // Allowing the network must drop --net, --network and none together and leave the other options
  // as they were.
  cmd.network = true;
  EXPECT_EQ(FastpArgs(cmd), with({"exec", "--contain", "--cleanenv", "--no-eval"}));
}

TEST(StepProcessTest, ArgumentsEnvironmentAndStreams) {
  // Two values are chosen to collide or to tempt a shell: OMP_NUM_THREADS=16 disagrees with
  // threads = 4, and "$HOME; reads.fq" has to stay one unexpanded argument.
  StepCommand cmd{.job_dir = "/srv/jobs/task-1",
                  .image = "/srv/containers/bwa.sif",
                  .argv = {"bwa", "mem", "-t", "4", "ref.fa", "$HOME; reads.fq"},
                  .env = {"LANG=C", "OMP_NUM_THREADS=16", "LIST=a,b", "EMPTY="},
                  .workdir = "/work/run",
                  .stdin_file = "/srv/jobs/task-1/in.txt",
                  .stdout_file = "/srv/jobs/task-1/step-0.out",
                  .stderr_file = "/srv/jobs/task-1/step-0.err",
                  .threads = 4,
                  .cgroups = {"/sys/fs/cgroup/zavik/task-1/cgroup.procs"},
                  .network = false};
  // The order is part of the expectation. The caller's entries come first in their own order, then
  // the two variables derived from threads, so OMP_NUM_THREADS=16 stays in the list and
  // OMP_NUM_THREADS=4 follows it.
  const std::vector<std::string> tail = {
      "--bind", "/srv/jobs/task-1:/work", "--pwd", "/work/run", "--env", "LANG=C", "--env",
      "OMP_NUM_THREADS=16", "--env", "LIST=a,b", "--env", "EMPTY=", "--env",
      "OMP_NUM_THREADS=4", "--env", "OPENBLAS_NUM_THREADS=4", "/srv/containers/bwa.sif", "bwa",
      "mem", "-t", "4", "ref.fa", "$HOME; reads.fq"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto p = StepProcess("/srv/cache", cmd);
  ASSERT_TRUE(p) << p.error().message();
  // Unlike the FastpArgs result, this list starts with the program name, because it is the whole
  // argv of a process to start.
  EXPECT_EQ(p->argv, with({"apptainer", "exec", "--contain", "--cleanenv", "--no-eval", "--net",
                           "--network", "none"}));
  // The step's own variables travel as --env arguments; the process environment names just the two
  // Apptainer directories.
  EXPECT_EQ(p->env, ApptainerEnv("/srv/cache"));
  // Keeping host variables out of the container is the job of --cleanenv in the arguments, not of
  // this flag.
  EXPECT_FALSE(p->clean_env);
  EXPECT_EQ(p->stdin_file, cmd.stdin_file);
  EXPECT_EQ(p->stdout_to, sys::Output::kFile);
  EXPECT_EQ(p->stderr_to, sys::Output::kFile);
  EXPECT_EQ(p->stdout_file, cmd.stdout_file);
  EXPECT_EQ(p->stderr_file, cmd.stderr_file);
  EXPECT_EQ(p->cgroups, cmd.cgroups);

  // Reuses the same command, so the second expectation also shows that neither change touches the
  // part after the network options.
  cmd.network = true;
  cmd.stdin_file.clear();
  p = StepProcess("/srv/cache", cmd);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->argv, with({"apptainer", "exec", "--contain", "--cleanenv", "--no-eval"}));
  // A step without standard input is accepted and keeps an empty path, whereas the next test
  // expects an empty output or error path to be refused.
  EXPECT_EQ(p->stdin_file, "");
}

TEST(StepProcessTest, RefusesWhatApptainerWouldNotRunAsGiven) {
  // The baseline every case below copies. It leaves workdir, threads and network at their defaults
  // and has to be accepted as it stands; otherwise a case could fail for a reason other than its
  // own change.
  const StepCommand good{.job_dir = "/srv/jobs/task-1",
                         .image = "/srv/containers/bwa.sif",
                         .argv = {"bwa"},
                         .env = {},
                         .stdin_file = "",
                         .stdout_file = "/srv/jobs/task-1/out",
                         .stderr_file = "/srv/jobs/task-1/err",
                         .cgroups = {}};
  ASSERT_TRUE(StepProcess("/srv/cache", good));
  // The length is given because construction from a plain C string would stop at the NUL and yield
  // "a".
  const std::string nul("a\0b", 3);
  // One edit to the good command and the complete message expected for it. Messages show values
  // quoted and escaped, so a line break appears as \n and a NUL byte as \x00.
  struct Case {
    std::function<void(StepCommand&)> change;
    std::string want;
  } cases[] = {
      {[](StepCommand& c) { c.argv.clear(); }, "step command: no command"},
      {[](StepCommand& c) { c.job_dir = "/srv/jobs/a,b"; },
       "job directory \"/srv/jobs/a,b\" cannot be bound into the container: it holds ':' or ','"},
      {[](StepCommand& c) { c.job_dir = "/srv/jobs/a:b"; },
       "job directory \"/srv/jobs/a:b\" cannot be bound into the container: it holds ':' or ','"},
      {[](StepCommand& c) { c.workdir.clear(); }, "step command: no working directory"},
      {[](StepCommand& c) { c.stdout_file.clear(); }, "step command: no standard output file"},
      {[](StepCommand& c) { c.stderr_file.clear(); }, "step command: no standard error file"},
      {[](StepCommand& c) { c.env = {"NOVALUE"}; },
       "step command: environment entry \"NOVALUE\" is not NAME=value"},
      {[](StepCommand& c) { c.env = {"1X=a"}; },
       "step command: environment entry \"1X=a\" is not NAME=value"},
      {[](StepCommand& c) { c.env = {"A-B=a"}; },
       "step command: environment entry \"A-B=a\" is not NAME=value"},
      {[](StepCommand& c) { c.env = {"=a"}; },
       "step command: environment entry \"=a\" is not NAME=value"},
      // Apptainer would read these back otherwise.
      {[](StepCommand& c) { c.env = {"LDFLAGS=-Wl,-rpath=/opt/lib"}; },
       "step command: environment entry \"LDFLAGS=-Wl,-rpath=/opt/lib\" would not reach the "
       "container whole through Apptainer's --env"},
      {[](StepCommand& c) { c.env = {"Q=say \"hi\""}; },
       "step command: environment entry \"Q=say \\\"hi\\\"\" would not reach the container "
       "whole through Apptainer's --env"},
      {[](StepCommand& c) { c.env = {"Q=a=b\nc"}; },
       "step command: environment entry \"Q=a=b\\nc\" would not reach the container whole "
       "through Apptainer's --env"},
      {[&](StepCommand& c) { c.argv.push_back(nul); },
       "step command: argument \"a\\x00b\" holds a NUL byte"},
      {[&](StepCommand& c) { c.env = {"A=" + nul}; },
       "step command: environment entry \"A=a\\x00b\" holds a NUL byte"},
      {[&](StepCommand& c) { c.image += nul; },
       "step command: image \"/srv/containers/bwa.sifa\\x00b\" holds a NUL byte"},
      {[&](StepCommand& c) { c.stdin_file = nul; },
       "step command: standard input file \"a\\x00b\" holds a NUL byte"},
      {[&](StepCommand& c) { c.workdir = nul; },
       "step command: working directory \"a\\x00b\" holds a NUL byte"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    StepCommand cmd = good;
    c.change(cmd);
    auto p = StepProcess("/srv/cache", cmd);
    // Stops the test if a command is accepted, since there is then no error to read in the next
    // line.
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // What Apptainer reads back whole is passed on.
  for (const char* whole : {"A=a,b", "A=\"quoted\" text", "A=a=b", "A=line\nbreak", "A="}) {
    // These pair with the refusals above. A comma or line break passes beside a single '=', and a
    // second '=' passes by itself; a second '=' together with a comma or line break was refused.
    // Quotes pass here because the value does not end in one, unlike say "hi".
    StepCommand cmd = good;
    cmd.env = {whole};
    EXPECT_TRUE(StepProcess("/srv/cache", cmd)) << whole;
  }
}

// A job directory on the test filesystem with the synthetic input and an
// image pulled through the stand-in.
class ExecFastpTest : public ::testing::Test {
 protected:
  // The order matters: the storage must be usable before directories are made in it, and the pull
  // comes after Apptainer's cache and temporary directories exist. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(st_.ok());
    ASSERT_TRUE(MakeApptainerDirs(st_.CacheDir()));
    image_ = st_.ContainersDir() + "/fastp-test.sif";
    ApptainerResult pulled =
        PullImage({}, st_.CacheDir(), image_, "docker://example.org/fastp:1", sys::Env{});
    ASSERT_TRUE(pulled.Succeeded()) << pulled.output;
    jobDir_ = st_.MountPoint() + "/jobs/job-fastp-1";
    ASSERT_TRUE(sys::MkdirAll(jobDir_));
    WriteFile(jobDir_ + "/input.fastq", kReads);
  }

  // Returns a new command each time, so a test can change its copy freely. The defaults here are
  // no thread variables and no log file, which sends the run's output to ApptainerResult::output.
  FastpCommand command() const {
    return FastpCommand{.job_dir = jobDir_,
                        .image = image_,
                        .input_file = "input.fastq",
                        .output_file = "output.fastq",
                        .json_report = "fastp.json",
                        .html_report = "fastp.html",
                        .threads = 2,
                        .thread_env = false,
                        .log_file = ""};
  }

  std::string job(const std::string& name) const { return jobDir_ + "/" + name; }

  Storage st_;
  FakeApptainer apptainer_;
  std::string image_;
  std::string jobDir_;
};

TEST_F(ExecFastpTest, JobRunWritesOutputsAndAppendsToTheLog) {
  ScopedEnv inherited("ZAVIK_TEST_INHERITED", "kept");
  // Existing content, to prove that the run appends to the log and does not truncate it.
  WriteFile(job("fastp.log"), "earlier line\n");
  FastpCommand cmd = command();
  cmd.thread_env = true;
  cmd.log_file = job("fastp.log");

  // The empty braces give a stop token with no stop source behind it, so this run cannot be
  // cancelled.
  ApptainerResult r = ExecFastp({}, st_.CacheDir(), cmd, sys::Env{});
  ASSERT_TRUE(r.Succeeded()) << r.error->message() << "\n" << ReadFileOrEmpty(job("fastp.log"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.cancelled);
  // With a log file set, the output goes there and the result carries none of it.
  EXPECT_EQ(r.output, "");

  EXPECT_EQ(apptainer_.Argv(), FastpArgs(cmd));
  auto env = apptainer_.Env();
  // Both thread variables take the value of threads, here 2, because thread_env is on.
  EXPECT_EQ(env["OMP_NUM_THREADS"], "2");
  EXPECT_EQ(env["OPENBLAS_NUM_THREADS"], "2");
  EXPECT_EQ(env["APPTAINER_CACHEDIR"], st_.CacheDir() + "/apptainer");
  EXPECT_EQ(env["APPTAINER_TMPDIR"], st_.CacheDir() + "/tmp");
  // Shows that the process inherits the caller's environment in addition to the variables set for
  // it.
  EXPECT_EQ(env["ZAVIK_TEST_INHERITED"], "kept");

  // fastp ran on the bound directory: both reads pass its filters.
  EXPECT_EQ(ReadFileOrEmpty(job("output.fastq")), kReads);
  auto report = ParseJson(ReadFileOrEmpty(job("fastp.json")));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ((*report)["summary"]["before_filtering"]["total_reads"], 2);
  EXPECT_GT(std::filesystem::file_size(job("fastp.html")), 0u);
  std::string log = ReadFileOrEmpty(job("fastp.log"));
  EXPECT_TRUE(HasPrefix(log, "earlier line\n")) << log;
  // fastp reports the path it sees inside the container, hence /work and not the job directory on
  // the host.
  EXPECT_NE(log.find("JSON report: /work/fastp.json"), std::string::npos) << log;
}

TEST_F(ExecFastpTest, SelfTestRunCapturesOutputWithoutThreadVariables) {
  // The run inherits the test's environment, so values set by whoever starts the tests must be
  // removed first, or the checks for absent variables below would fail.
  ScopedEnv noOmp("OMP_NUM_THREADS", std::nullopt);
  ScopedEnv noBlas("OPENBLAS_NUM_THREADS", std::nullopt);
  FastpCommand cmd = command();
  cmd.threads = 1;

  ApptainerResult r = ExecFastp({}, st_.CacheDir(), cmd, sys::Env{});
  ASSERT_TRUE(r.Succeeded()) << r.error->message() << "\n" << r.output;
  // Without a log file the run's messages come back in the result.
  EXPECT_NE(r.output.find("HTML report: /work/fastp.html"), std::string::npos) << r.output;
  auto env = apptainer_.Env();
  EXPECT_FALSE(env.contains("OMP_NUM_THREADS"));
  EXPECT_FALSE(env.contains("OPENBLAS_NUM_THREADS"));
  EXPECT_EQ(ReadFileOrEmpty(job("output.fastq")), kReads);
  // The file that carried the output is gone.
  EXPECT_TRUE(std::filesystem::is_empty(st_.CacheDir() + "/tmp"));
}

TEST_F(ExecFastpTest, FailuresReportExitStatusAndOutput) {
  // A file that exists but is not an image, so it fails differently from the missing one although
  // both end with status 255.
  const std::string foreign = st_.ContainersDir() + "/foreign.sif";
  WriteFile(foreign, "SIF_MAGIC\nnot an image the stand-in made\n");
  struct Case {
    std::string name;
    std::string image;
    std::optional<std::string> failExec;
    std::string wantOutput;
  };
  const Case cases[] = {
      {"foreign image", foreign, std::nullopt,
       "FATAL:   could not open image " + foreign +
           ": image format not recognized (not made by the apptainer stand-in)"},
      {"missing image", st_.ContainersDir() + "/none.sif", std::nullopt,
       "FATAL:   could not open image " + st_.ContainersDir() +
           "/none.sif: No such file or directory"},
      {"exec fails", image_, "1", "FATAL:   stand-in asked to fail (ZAVIK_STANDIN_FAIL_EXEC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the previous value is restored before the next case starts.
    ScopedEnv fail("ZAVIK_STANDIN_FAIL_EXEC", c.failExec);
    FastpCommand cmd = command();
    cmd.image = c.image;
    ApptainerResult r = ExecFastp({}, st_.CacheDir(), cmd, sys::Env{});
    ASSERT_FALSE(r.Succeeded());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.error->message(), "exit status 255");
    // The raw output may have surrounding white space, so it is trimmed before being compared
    // whole.
    EXPECT_EQ(TrimOutput(r.output), c.wantOutput);
    EXPECT_FALSE(sys::Exists(job("output.fastq")));
  }
}

// True while some process has text in its command line.
bool processRunningWith(const std::string& text) {
  // Walks all of /proc, including entries that are not processes and processes that end during the
  // walk; those have to read as empty for the loop to pass over them. The test's own process is
  // scanned too, so text must not occur in its command line. Arguments are separated by NUL bytes
  // there, so text has to lie within a single argument.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = ReadFileOrEmpty(e.path().string() + "/cmdline");
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ExecFastpTest, CancellingKillsTheWholeRun) {
  // Declared before the thread that refers to it: the jthread is destroyed first and joins, so
  // stop outlives its last use even when an assertion returns early.
  std::stop_source stop;
  std::jthread canceller([&] {
    // Wait for bubblewrap (its command line names the job directory), then
    // give it time to start fastp.
    for (int i = 0; i < 500 && !processRunningWith(jobDir_); ++i) {
      // At most 500 waits of 20 ms, about 10 seconds. After that the stop is requested anyway, so
      // a run that does not show up cannot keep this loop going.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  FastpCommand cmd = command();
  cmd.log_file = job("fastp.log");
  // Blocks until the run has ended, which is why the stop has to come from another thread.
  ApptainerResult r = ExecFastp(stop.get_token(), st_.CacheDir(), cmd, sys::Env{});
  ASSERT_FALSE(r.Succeeded());
  EXPECT_TRUE(r.cancelled);
  // A killed run has no exit status of its own, so -1 is expected, in contrast to the 255 of a run
  // that failed by itself.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error->message(), "signal: killed");
  // Nothing of the run outlives it: bubblewrap's processes carry the job
  // directory in their command lines.
  for (int i = 0; i < 100 && processRunningWith(jobDir_); ++i) {
    // Allows killed processes about 2 seconds, 100 waits of 20 ms, to disappear from /proc before
    // the final check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(processRunningWith(jobDir_));
}

// A step as the caller runs it: the stand-in takes its arguments, and the
// command sees its streams, working directory and environment.
TEST_F(ExecFastpTest, StepRunsWithItsStreamsDirectoryAndEnvironment) {
  ScopedEnv inherited("ZAVIK_TEST_INHERITED", "not for the container");
  // The host side of /work/run; it is created up front because the step starts in that directory.
  ASSERT_TRUE(sys::MkdirAll(job("run")));
  WriteFile(job("in.txt"), "line 1\nline 2\n");
  // Error output must be added after this line, as with the fastp log.
  WriteFile(job("step.err"), "from an earlier step\n");
  // After the script, "sh" becomes $0 and "$HOME; it's" becomes $1. Printing $1 to standard error
  // shows that no shell on the way expanded or split it, and exit 3 gives a status that is easy to
  // recognise.
  StepCommand cmd{.job_dir = jobDir_,
                  .image = image_,
                  .argv = {"sh", "-c",
                           "cat; pwd; echo \"$LIST|$OMP_NUM_THREADS|$ZAVIK_TEST_INHERITED\"; "
                           "echo \"$1\" >&2; exit 3",
                           "sh", "$HOME; it's"},
                  .env = {"LIST=a,b c"},
                  .workdir = "/work/run",
                  .stdin_file = job("in.txt"),
                  .stdout_file = job("step.out"),
                  .stderr_file = job("step.err"),
                  .threads = 3,
                  .cgroups = {},
                  .network = false};
  auto process = StepProcess(st_.CacheDir(), cmd);
  ASSERT_TRUE(process) << process.error().message();
  // StepProcess just describes the process; starting it is left to the caller.
  auto ran = sys::Run(*process);
  ASSERT_TRUE(ran) << ran.error().message();
  // A non-zero exit of the command is a result and not an error of sys::Run, so ran holds a value
  // here.
  EXPECT_EQ(ran->exit_code, 3) << ReadFileOrEmpty(job("step.err"));
  EXPECT_EQ(apptainer_.Argv(), std::vector(process->argv.begin() + 1, process->argv.end()));
  // cat copies the two input lines, pwd prints the working directory, and the last line joins the
  // three variables: "a,b c" arrives whole, threads gives 3, and the host's variable is empty
  // inside the container.
  EXPECT_EQ(ReadFileOrEmpty(job("step.out")), "line 1\nline 2\n/work/run\na,b c|3|\n");
  EXPECT_EQ(ReadFileOrEmpty(job("step.err")), "from an earlier step\n$HOME; it's\n");
}

TEST_F(ExecFastpTest, NothingStartsForAnUnbindableDirectoryOrWithoutApptainer) {
  FastpCommand cmd = command();
  // Holds both forbidden characters. The directory is not created, because the refusal has to come
  // before anything is started.
  cmd.job_dir = st_.MountPoint() + "/jobs/a,b:c";
  ApptainerResult refused = ExecFastp({}, st_.CacheDir(), cmd, sys::Env{});
  ASSERT_FALSE(refused.Succeeded());
  EXPECT_EQ(refused.exit_code, -1);
  EXPECT_EQ(refused.error->message(),
            "job directory \"" + cmd.job_dir +
                "\" cannot be bound into the container: it holds ':' or ','");
  EXPECT_EQ(apptainer_.Calls(), 1);  // the pull of SetUp only

  // PATH will name this empty directory alone, so the search for apptainer finds nothing. The
  // command itself is valid, which leaves the lookup as the cause of the failure.
  zavik::testing::TempDir emptyBin("empty-bin");
  ScopedEnv path("PATH", emptyBin.path());
  ApptainerResult missing = ExecFastp({}, st_.CacheDir(), command(), sys::Env{});
  ASSERT_FALSE(missing.Succeeded());
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error->message(), "exec: \"apptainer\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zavik::containers
