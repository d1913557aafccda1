/*
 * Runs Detect against real files and real child processes and compares the statuses it returns.
 * Tests write small shell scripts into a temporary directory, build tools with MakeTool and check
 * the outcome. Detect does not report what it executed, so that is read from marker files the
 * scripts would leave. PATH must already lead to the scripts when Detect is called, which the
 * fixture sees to before a test body starts.
 */
#include "tools/detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zavik::tools {
namespace {

// Fake programs live in a temporary directory placed first on PATH; the
// original PATH stays behind it so the fakes' /bin/sh can find its tools.
class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    bin_ = dir_ + "/bin";
    std::filesystem::create_directory(bin_);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_ + ":" + (path ? path : ""));
  }

  // A shell script named name in bin_ whose body is body.
  std::string Program(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = bin_ + "/" + name;
    // Nothing follows body, so the exit status of its last command is the script's, which is what
    // Detect judges a probe by.
    testing::WriteFile(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }
  // A probe body that leaves a marker file, so a test can tell it ran.
  std::string Marking(const std::string& rest) { return "touch " + Marker() + "\n" + rest; }
  std::string Marker() const { return dir_ + "/probe-ran"; }
  // The marker is not removed again, so a test must check that no probe ran before it runs one on
  // purpose.
  bool ProbeRan() const { return std::filesystem::exists(Marker()); }

  // Members are destroyed in reverse order: path_ goes first, while the directory its value names
  // still exists.
  testing::TempDir tmp_{"detect-test"};
  std::string dir_;
  std::string bin_;
  std::optional<testing::ScopedEnv> path_;
};

// Fields not set here keep their defaults, so two calls with the same arguments give equal tools;
// the search test relies on this to check that the manifest entry was copied whole.
Tool MakeTool(std::vector<std::string> executables, std::vector<std::string> probe,
              bool enabled = true) {
  return Tool{.ID = "t",
              .Name = "T",
              .Executables = std::move(executables),
              .Probe = std::move(probe),
              .Enabled = enabled};
}

TEST_F(DetectTest, ExecutablesAreSearchedInOrderAndTheFirstFoundWins) {
  std::string b = Program("zavik-fake-b", "exit 0");
  std::string c = Program("zavik-fake-c", "exit 0");
  Program("zavik-fake-plain", "exit 0", 0644);  // not executable: not a match

  struct Case {
    std::vector<std::string> executables;
    bool available;
    std::string path;
  } cases[] = {
      {{"zavik-fake-a", "zavik-fake-b", "zavik-fake-c"}, true, b},
      {{"zavik-fake-c", "zavik-fake-b"}, true, c},
      {{"zavik-fake-plain", "zavik-fake-a"}, false, ""},
      {{c}, true, c},                              // a name with "/" is a path
      {{bin_ + "/zavik-fake-a"}, false, ""},
      {{"bin/zavik-fake-b"}, false, ""},           // relative path, not searched on PATH
      {{}, false, ""},
  };
  for (const auto& tc : cases) {
    auto statuses = Detect(Manifest{.Tools = {MakeTool(tc.executables, {})}}, sys::Env{});
    ASSERT_EQ(statuses.size(), 1u);
    const Status& s = statuses[0];
    std::string label = ::testing::PrintToString(tc.executables);
    EXPECT_EQ(s.Available, tc.available) << label;
    EXPECT_EQ(s.Path, tc.path) << label;
    EXPECT_EQ(s.Source, tc.available ? "host" : "") << label;
    EXPECT_EQ(s.Tool, MakeTool(tc.executables, {})) << label;
  }
}

TEST_F(DetectTest, ProbeRunsOnlyWhenNoExecutableIsFound) {
  Program("zavik-fake-tool", "exit 0");
  Program("zavik-fake-probe", Marking("exit 0"));

  auto found =
      Detect(Manifest{.Tools = {MakeTool({"zavik-fake-tool"}, {"zavik-fake-probe"})}}, sys::Env{});
  EXPECT_TRUE(found[0].Available);
  EXPECT_EQ(found[0].Path, bin_ + "/zavik-fake-tool");
  EXPECT_FALSE(ProbeRan());

  // No executable matches here, so the probe decides. The script ignores --check; it is passed to
  // show that Path holds the words as given, not the program's resolved path.
  auto probed =
      Detect(Manifest{.Tools = {MakeTool({"zavik-fake-absent"}, {"zavik-fake-probe", "--check"})}},
             sys::Env{});
  EXPECT_TRUE(probed[0].Available);
  EXPECT_EQ(probed[0].Path, "zavik-fake-probe --check");
  EXPECT_EQ(probed[0].Source, "host");
  EXPECT_TRUE(ProbeRan());
}

TEST_F(DetectTest, ProbeOutcomes) {
  // Succeeds only when called with exactly the arguments given, taken
  // literally: a shell would have run the touch.
  std::string shell_ran = dir_ + "/shell-ran";
  // One argument with spaces, a command substitution and a semicolon. The script compares it
  // inside single quotes, so its own shell does not expand it either; only a shell between Detect
  // and the script would.
  std::string literal = "$(touch " + shell_ran + "); echo";
  // With literal alone $# is 1, so the first test fails, the script exits 1 and the tool is
  // unavailable.
  Program("zavik-fake-args",
          "[ \"$#\" = 2 ] && [ \"$1\" = '" + literal + "' ] && [ \"$2\" = 'a b' ]");
  // Succeeds only when called without arguments.
  Program("zavik-fake-noargs", R"([ "$#" = 0 ])");
  // Succeeds only when standard input, output and error are all /dev/null.
  Program("zavik-fake-streams",
          "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done");
  Program("zavik-fake-fails", "echo noise; echo more >&2; exit 3");
  // Death by a signal leaves no exit status, and must count as failure all the same.
  Program("zavik-fake-killed", "kill -9 $$");
  Program("zavik-fake-noexec", "exit 0", 0644);

  // {""} names no program and {} has no word to start; both must give an unavailable status, since
  // Detect has no way to return an error.
  struct Case {
    std::vector<std::string> probe;
    bool available;
  } cases[] = {
      {{"zavik-fake-args", literal, "a b"}, true},
      {{"zavik-fake-args", literal}, false},
      {{"zavik-fake-noargs"}, true},
      {{"zavik-fake-streams"}, true},
      {{"zavik-fake-fails"}, false},
      {{"zavik-fake-killed"}, false},
      {{"zavik-fake-noexec"}, false},
      {{"zavik-fake-missing", "--version"}, false},
      {{""}, false},
      {{}, false},
  };
  for (const auto& tc : cases) {
    auto s = Detect(Manifest{.Tools = {MakeTool({}, tc.probe)}}, sys::Env{})[0];
    std::string label = ::testing::PrintToString(tc.probe);
    EXPECT_EQ(s.Available, tc.available) << label;
    EXPECT_EQ(s.Path, tc.available ? Join(tc.probe, " ") : "") << label;
    EXPECT_EQ(s.Source, tc.available ? "host" : "") << label;
  }
  EXPECT_FALSE(std::filesystem::exists(shell_ran));
}

TEST_F(DetectTest, DisabledToolIsNeitherSearchedNorProbed) {
  Program("zavik-fake-tool", "exit 0");
  Program("zavik-fake-probe", Marking("exit 0"));
  // Both tools would be available if enabled: the executable exists and the probe exits 0.
  Tool disabled = MakeTool({"zavik-fake-tool"}, {"zavik-fake-probe"}, false);
  Tool probe_only = MakeTool({}, {"zavik-fake-probe"}, false);

  auto statuses = Detect(Manifest{.Tools = {disabled, probe_only}}, sys::Env{});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(ProbeRan());
  // An unavailable status still writes "available":false but no path or source key, as both are
  // empty.
  EXPECT_EQ(EncodeCompact(ToJson(statuses[0])),
            R"({"tool":{"id":"t","name":"T","executables":["zavik-fake-tool"],)"
            R"("probe":["zavik-fake-probe"],"category":"","enabled":false,"open_source":false,)"
            R"("container":{"provider":""},"accelerators":{"cpu":false}},"available":false})"
            "\n");
  EXPECT_FALSE(statuses[1].Available);
}

TEST_F(DetectTest, OneStatusPerToolInManifestOrder) {
  Program("zavik-fake-tool", "exit 0");
  Manifest m{.Tools = {MakeTool({"zavik-fake-absent"}, {}), MakeTool({"zavik-fake-tool"}, {}),
                       MakeTool({"zavik-fake-tool"}, {}, false)}};
  // MakeTool gives every tool the ID t, so distinct IDs are needed to tell the order.
  m.Tools[0].ID = "first";
  m.Tools[1].ID = "second";
  m.Tools[2].ID = "third";
  auto statuses = Detect(m, sys::Env{});
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].Tool.ID, "first");
  EXPECT_EQ(statuses[1].Tool.ID, "second");
  EXPECT_EQ(statuses[2].Tool.ID, "third");
  EXPECT_TRUE(HasSuffix(EncodeCompact(ToJson(statuses[1])),
                        R"("available":true,"path":")" + bin_ +
                            R"(/zavik-fake-tool","source":"host"})" "\n"));

  Status decoded;
  ASSERT_TRUE(DecodeRecord(EncodeIndented(ToJson(statuses[1])), decoded));
  EXPECT_EQ(decoded, statuses[1]);

  auto none = Detect(Manifest{}, sys::Env{});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(EncodeCompact(EncodeValue(none)), "[]\n");
}

TEST_F(DetectTest, StopEndsAHangingProbe) {
  // exec turns the shell into sleep, so the probe is a single process rather than a shell waiting
  // for a child.
  Program("zavik-fake-hang", "exec sleep 600");
  std::stop_source stop;
  // Stop is requested before Detect is called, so the test depends on no timing or second thread.
  // Detect returning well before the 600 seconds are up is the real proof; the checks below only
  // confirm the status.
  stop.request_stop();
  auto s = Detect(Manifest{.Tools = {MakeTool({}, {"zavik-fake-hang"})}}, sys::Env{},
                  stop.get_token())[0];
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.Path, "");
}

}  // namespace
}  // namespace zavik::tools
