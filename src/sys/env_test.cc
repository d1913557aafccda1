// The settings taken from the environment at start-up, and the fake process
// runner the other tests build their environments from.
#include "sys/env.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "testing/fake_processes.h"

namespace zavik::sys {
namespace {

// Each case hands FromEnvironment a lookup over its own map and notes the names asked for, so the
// values and the exact order of the reads are both checked.
TEST(SettingsTest, TakesTheRegistryFromTheEnvironmentOnce) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string host, api;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "quay.io", "https://quay.io", std::nullopt},
      {"empty values keep the defaults, but an empty key is given",
       {{"ZAVIK_QUAY_HOST", ""}, {"ZAVIK_QUAY_API_URL", ""}, {"ZAVIK_DEV_SIGNING_KEY", ""}},
       "quay.io",
       "https://quay.io",
       ""},
      {"all set",
       {{"ZAVIK_QUAY_HOST", "quay.test"},
        {"ZAVIK_QUAY_API_URL", "http://127.0.0.1:9/"},
        {"ZAVIK_DEV_SIGNING_KEY", "exactly-16-bytes"}},
       "quay.test",
       "http://127.0.0.1:9/",
       "exactly-16-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // The lookup gives nullptr for an unset variable and a pointer to the stored text otherwise,
    // so a variable set to "" stays distinct from an unset one. The pointer goes into c.vars,
    // which outlives the call.
    Settings s = Settings::FromEnvironment([&](const char* name) -> const char* {
      asked.push_back(name);
      auto it = c.vars.find(name);
      return it == c.vars.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.quay_host, c.host);
    EXPECT_EQ(s.quay_api_url, c.api);
    EXPECT_EQ(s.dev_signing_key, c.key);
    // Each setting is read once, when the settings are made.
    EXPECT_EQ(asked, (std::vector<std::string>{"ZAVIK_QUAY_HOST", "ZAVIK_QUAY_API_URL",
                                               "ZAVIK_CGROUP_ROOT", "ZAVIK_DEV_SIGNING_KEY",
                                               "ZAVIK_CONFIG", "JOURNAL_STREAM"}));
  }
}

TEST(FakeProcessRunnerTest, AnswersKnownProgramsAndRecordsWhatStarted) {
  testing::FakeProcessRunner fake;
  fake.results["findmnt"] = testing::FakeProcessRunner::Printed("/dev/sda1 ext4 -\n");
  // The exit code depends on the argv received: {"/usr/bin/apptainer", "exec"} has two elements,
  // so the answer is 3. RunChecked turns that into an error carrying "no" without its newline.
  fake.programs["apptainer"] = [](const Command& cmd, std::stop_token) -> Result<ProcessResult> {
    return testing::FakeProcessRunner::Exited(cmd.argv.size() > 1 ? 3 : 0, "no\n");
  };
  Env env = fake.MakeEnv();

  EXPECT_EQ(env.LookPath("findmnt").value(), "/fake/bin/findmnt");
  auto missing = env.LookPath("lsblk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"lsblk\": executable file not found in $PATH");

  // The table answers by program name alone; the -n argument plays no part.
  EXPECT_EQ(env.Run({.argv = {"findmnt", "-n"}})->out, "/dev/sda1 ext4 -\n");
  auto failed = env.RunChecked({.argv = {"/usr/bin/apptainer", "exec"}, .env = {"A=1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3: no");
  // An unknown program fails before it is recorded, which is why two commands, not three, are
  // expected below.
  EXPECT_FALSE(env.Run({.argv = {"lsblk"}}));  // never starts

  auto ran = fake.commands();
  ASSERT_EQ(ran.size(), 2u);
  // Matching goes by base name, but the command is kept as given, with its full path.
  EXPECT_EQ(ran[1].argv, (std::vector<std::string>{"/usr/bin/apptainer", "exec"}));
  EXPECT_EQ(ran[1].env, std::vector<std::string>{"A=1"});
}

}  // namespace
}  // namespace zavik::sys
