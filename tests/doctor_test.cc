// zavikctl doctor against the real zavik-server: a fresh node led to a
// ready one by running the fix each failed line names, the note status
// adds until then, and a daemon that is not running.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "testing/daemon.h"
#include "testing/loop_mount.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"

namespace zavik::testing {
namespace {

using namespace std::chrono_literals;

// Runs zavikctl as a child process and judges it by exit code, standard output and standard error.
// The text doctor prints is parsed into checks and a verdict; the fixture looks up one check by
// its prefix, and a fix that is a plain command is split into arguments and run as printed. The
// first test is one ordered sequence against a single daemon: each step removes the failure just
// asserted, and later steps build on that state until a real job completes. The second test uses
// no fixture, so it needs neither root nor a mount.
constexpr char kNote[] = "note: the node is not ready to run jobs; run zavikctl doctor\n";
constexpr char kReady[] = "ready: the node can run jobs";

// One check of the report: its mark, its text and the fix below it.
struct Line {
  std::string mark;
  std::string text;
  // Stays empty when no fix line follows the check.
  std::string fix;
};

// The checks of a report, in order, and its closing line.
struct Report {
  std::vector<Line> checks;
  std::string verdict;
};

Report readReport(const std::string& out) {
  Report report;
  for (const std::string& raw : Split(out, '\n')) {
    // Without a blank this is npos, and the mark below becomes the whole line.
    size_t blank = raw.find(' ');
    std::string mark = raw.substr(0, blank);
    // Tested first because an indented line has its first blank at 0, hence an empty mark. The
    // prefix is 9 characters long, which is the offset cut off below.
    if (raw.starts_with("    fix: ") && !report.checks.empty()) {
      report.checks.back().fix = raw.substr(9);
    } else if (blank != std::string::npos &&
               (mark == "\u2713" || mark == "\u2717" || mark == "!" || mark == "-")) {
      // The mark is everything before the first blank, not one char, since the tick and the cross
      // take several bytes in UTF-8. "! job limits: x" gives mark "!" and text "job limits: x".
      report.checks.push_back({mark, raw.substr(blank + 1), ""});
    } else if (!raw.empty()) {
      // Each unmarked line overwrites the one before, so the last one wins; empty lines are
      // skipped so that a trailing newline can't clear it.
      report.verdict = raw;
    }
  }
  return report;
}

// The words of a fix that is one zavikctl command, without "zavikctl".
std::vector<std::string> commandOf(const std::string& fix) {
  std::vector<std::string> words = Fields(fix);
  // EXPECT, not ASSERT, because ASSERT can only return from a void function; the test for empty
  // below then guards words[0].
  EXPECT_FALSE(words.empty());
  if (!words.empty()) {
    EXPECT_EQ(words[0], "zavikctl") << fix;
    words.erase(words.begin());
  }
  return words;
}

ProgramResult zavikctl(const std::string& config, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinPath("zavikctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"ZAVIK_CONFIG=" + config});
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before anything is created, yet TearDown still runs, which is why it
    // tests both pointers.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the loop-mounted storage";
    auto fs = LoopMount::Create({.size_bytes = 256ull << 20, .mount_point = {}});
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = std::move(*fs);
    JobTools tools = WriteJobTools(dir_);
    // Picked before the configuration is written, because both the file and the health check need
    // it.
    port_ = FreePort();
    config_ = dir_.Write("c.json", Daemon::ConfigJson(port_, dir_.Sub("data"),
                                                      ", \"tools_manifest\": \"" +
                                                          tools.manifest + "\""));
    daemon_ = std::make_unique<Daemon>();
    daemon_->Start({BinPath("zavik-server"), "-config", config_},
                   {"PATH=" + tools.bin + ":" + std::getenv("PATH")});
    ASSERT_TRUE(daemon_->WaitHealthy(port_)) << daemon_->Log();
  }
  void TearDown() override {
    // The daemon goes first, so it can't start further processes while those naming the mount
    // point are being killed.
    if (daemon_) daemon_->Stop(SIGKILL);
    if (fs_) KillProcessesMentioning(fs_->MountPoint());
  }

  ProgramResult run(const std::vector<std::string>& args) { return zavikctl(config_, args); }

  // Runs doctor, expecting it to fail on the line that begins with text.
  // That line, with its fix.
  Line failing(const std::string& text) {
    auto r = run({"doctor"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Looping over a member of the temporary report keeps the whole report alive for the loop; the
    // line is returned as a copy.
    for (const Line& l : readReport(r.out).checks) {
      if (l.text.starts_with(text)) {
        EXPECT_EQ(l.mark, "\u2717") << r.out;
        return l;
      }
    }
    // Doesn't stop the test: the caller gets an empty line, and its own comparisons fail as well.
    ADD_FAILURE() << "no line " << text << " in\n" << r.out;
    return {};
  }

  // Declared first and so destroyed last, after the daemon and mount objects.
  TempDir dir_{"doctor"};
  std::unique_ptr<LoopMount> fs_;
  std::unique_ptr<Daemon> daemon_;
  std::string config_;
  int port_ = 0;
};

TEST_F(DoctorTest, EachFixLeadsAFreshNodeToReadyAndAJobRuns) {
  auto status = run({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // The note goes to standard error, so standard output still parses as JSON.
  EXPECT_EQ(status.err, kNote);
  EXPECT_TRUE(ParseJson(status.out)) << status.out;

  Line storage = failing("storage: ");
  EXPECT_EQ(storage.text, "storage: none selected");
  EXPECT_EQ(storage.fix, "zavikctl storage list, then zavikctl storage set PATH");
  // This fix is prose with a PATH placeholder, so the command is spelled out here instead of going
  // through commandOf.
  ASSERT_EQ(run({"storage", "set", fs_->MountPoint()}).exit_code, 0);

  for (const char* role : {"containers", "cache", "jobs", "workspace"}) {
    const std::string dir = fs_->MountPoint() + "/" + role;
    Line l = failing(std::string("storage role ") + role + ": ");
    EXPECT_EQ(l.text, "storage role " + std::string(role) + ": " + dir + " does not exist");
    EXPECT_EQ(l.fix, "sudo mkdir -m 0750 " + dir + ", or zavikctl storage set-role " + role +
                         " PATH");
    // Returns true only if the directory was newly made, so this also shows that nothing had
    // created it earlier.
    ASSERT_TRUE(std::filesystem::create_directory(dir));
  }

  Line policy = failing("resources: ");
  EXPECT_EQ(policy.text, "resources: no policy set; the node accepts no jobs");
  // Runs the fix exactly as doctor printed it; a wrong suggestion fails on the next line.
  auto set = run(commandOf(policy.fix));
  ASSERT_EQ(set.exit_code, 0) << policy.fix << ": " << set.err;

  Line image = failing("tool fastp: ");
  EXPECT_EQ(image.text, "tool fastp: container is not cached");
  EXPECT_EQ(image.fix, "zavikctl tools pull fastp");
  ASSERT_EQ(run(commandOf(image.fix)).exit_code, 0);

  // A fresh node isn't draining, so this failure has to be provoked. Running its fix matters for
  // the end of the test too, as a draining node leaves queued jobs waiting.
  ASSERT_EQ(run({"node", "drain"}).exit_code, 0);
  Line drained = failing("node: ");
  EXPECT_EQ(drained.text, "node: draining; queued jobs wait");
  ASSERT_EQ(run(commandOf(drained.fix)).exit_code, 0);

  auto ready = run({"doctor"});
  EXPECT_EQ(ready.exit_code, 0) << ready.out;
  // Depends on the machine, so the daemon's log decides: without enforcement doctor shows "!" and
  // must still exit with 0.
  const bool enforced = daemon_->Log().find("job limits: enforced") != std::string::npos;
  Report report = readReport(ready.out);
  for (const Line& l : report.checks) {
    if (l.text.starts_with("registration: ")) {
      EXPECT_EQ(l.mark, "-") << l.text;  // information, never a failure
    } else if (l.text.starts_with("job limits: ") && !enforced) {
      EXPECT_EQ(l.mark, "!") << l.text;
    } else {
      EXPECT_EQ(l.mark, "\u2713") << l.text;
      EXPECT_EQ(l.fix, "") << l.text;
    }
  }
  EXPECT_TRUE(report.verdict.starts_with(kReady)) << ready.out;

  status = run({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(ParseJson(status.out)) << status.out;

  // Ready means a job runs.
  std::string input = dir_.Write("reads.fastq",
                                 "@r1\nACGTACGTACGTACGTACGTACGTACGTACGT\n+\n"
                                 "IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII\n");
  auto submitted = run({"jobs", "submit", "fastp", "--input", input, "--threads", "1", "--memory",
                        "2GiB", "--storage", "16MiB"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  // Output that doesn't parse becomes an empty object, giving an empty ID rather than an
  // exception.
  std::string id = ParseJson(submitted.out).value_or(Json::object()).value("id", "");
  Json record;
  // Failure also ends the wait, so a broken job is reported at once instead of after 60 seconds;
  // the record outlives the lambda for the check below.
  EXPECT_TRUE(Eventually(
      [&] {
        record = ParseJson(run({"jobs", "status", id}).out).value_or(Json::object());
        std::string state = record.value("status", "");
        return state == "completed" || state == "failed";
      },
      60s));
  EXPECT_EQ(record.value("status", ""), "completed") << record.dump() << daemon_->Log();
}

TEST(DoctorWithoutDaemonTest, SaysHowToStartItAndChecksNothingElse) {
  TempDir dir;
  // The port is written to the configuration, but no daemon is started on it.
  const std::string config = dir.Write("c.json", Daemon::ConfigJson(FreePort(), dir.Sub("data")));
  auto r = zavikctl(config, {"doctor"});
  EXPECT_EQ(r.exit_code, 1);
  Report report = readReport(r.out);
  const std::vector<Line>& lines = report.checks;
  // Fatal, because the lines below index up to 2.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].mark, "\u2713");
  EXPECT_EQ(lines[0].text, "configuration: " + config);
  EXPECT_EQ(lines[1].mark, "\u2717");
  // Only the prefix is compared, since the port differs between runs.
  EXPECT_TRUE(lines[1].text.starts_with("daemon: not reachable: Get \"http://127.0.0.1:"))
      << lines[1].text;
  EXPECT_EQ(lines[1].fix,
            "sudo systemctl start zavik-server; if it does not stay up, systemctl status "
            "zavik-server and journalctl -u zavik-server show why");
  EXPECT_EQ(lines[2].mark, "-");
  EXPECT_EQ(lines[2].text,
            "not checked without the daemon: storage, storage roles, resources, tools, Apptainer, "
            "job limits, drain, registration");
  EXPECT_EQ(report.verdict, "not ready: fix each \u2717 above, then run zavikctl doctor again");
}

}  // namespace
}  // namespace zavik::testing
