// The batch script run by a real /bin/sh, with a stand-in "apptainer" that
// records the arguments and environment it got.
#include "slurm/script.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "containers/apptainer.h"
#include "sys/link.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

TEST(ShellQuoteTest, Words) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(id)`id`\\"), "'$(id)`id`\\'");
}

class BatchScriptTest : public ::testing::Test {
 protected:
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
  ASSERT_EQ(::symlink(outside.c_str(), (statusDir + "/zavik-exit-status").c_str()), 0);

  EXPECT_EQ(run(*script), 3);
  std::vector<std::string> want(process->argv.begin() + 1, process->argv.end());
  std::string argv = testing::ReadFileOrError(tmp_.Sub("argv"));
  EXPECT_EQ(Split(argv.substr(0, argv.size() - 1), '\0'), want);
  std::string env = testing::ReadFileOrError(tmp_.Sub("env"));
  EXPECT_EQ(Split(env.substr(0, env.size() - 1), '\0'),
            (std::vector<std::string>{cacheDir + "/apptainer", cacheDir + "/tmp", "4"}));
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

}  // namespace
}  // namespace zavik::slurm
