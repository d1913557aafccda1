// Start-up, configuration failures and shutdown of the real zavik-server.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/daemon.h"
#include "testing/files.h"
#include "testing/raw_http.h"

namespace zavik::testing {
namespace {

// Starts the real server binary with configurations written to temporary directories and judges it
// by exit code, output and log. Runs expected to end by themselves go through RunProgram; servers
// that should stay up go through Daemon, which waits for health and later stops them with a
// signal. Across the tests, exit code 0 means a clean end, 1 a failed start and 2 a bad command
// line. The pattern matches the time in front of a log line, such as "2026/01/01 00:00:00 ".
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(DaemonTest, VersionNeedsNoConfiguration) {
  // The configured file does not exist, so the run would fail if the version were printed only
  // after loading the configuration.
  auto r = RunProgram({BinPath("zavik-server"), "-version"},
                      {"ZAVIK_CONFIG=/nonexistent/config.json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "zAvik Server 0.5.1\n");
  auto dashes = RunProgram({BinPath("zavik-server"), "--version"});
  EXPECT_EQ(dashes.out, "zAvik Server 0.5.1\n");
}

TEST(DaemonTest, CommandLineErrorsAndHelp) {
  // An unknown flag exits with 2 and prints the usage after the error, which is why the
  // descriptions of the known flags are looked for too.
  auto unknown = RunProgram({BinPath("zavik-server"), "-bogus"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(unknown.err.find("path to configuration file"), std::string::npos);
  EXPECT_NE(unknown.err.find("print version and exit"), std::string::npos);
  // Help that was asked for is no error and exits with 0, yet its text goes to standard error like
  // the usage above.
  auto help = RunProgram({BinPath("zavik-server"), "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("-config string"), std::string::npos);
}

TEST(DaemonTest, ConfigurationFailuresAreFatalWithTheirLine) {
  TempDir dir;
  // Cut off after the colon, so it fails in the parser. The next file parses but lacks required
  // keys and fails in validation.
  std::string bad_json = dir.Write("bad.json", "{\"server_name\": ");
  std::string missing_key = dir.Write("missing.json", R"({"server_name": "x"})");
  std::string no_group = dir.Write(
      "no-group.json", Daemon::ConfigJson(FreePort(), dir.Sub("data"),
                                          ", \"api_socket\": \"" + dir.Sub("api.sock") +
                                              "\", \"api_group\": \"no-such-group-zavik\""));
  // The mode is set explicitly after writing, because the case needs a token file that other users
  // can read.
  std::string open_token = dir.Write("open.token", std::string(64, 'a'));
  ::chmod(open_token.c_str(), 0644);
  // Names the group the test itself runs under, which exists. The start therefore gets past the
  // group check and fails on the token file.
  std::string token_config = dir.Write(
      "open-token.json",
      Daemon::ConfigJson(FreePort(), dir.Sub("data"),
                         ", \"api_group\": \"" + std::string(getgrgid(getegid())->gr_name) +
                             "\", \"api_token_file\": \"" + open_token + "\""));
  // One failed start per row: arguments, environment and a part of the expected log line. The row
  // with an empty ZAVIK_CONFIG expects that the machine running the test has no file at the
  // default path.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"-config", dir.path() + "/absent.json"},
       {},
       "load config " + dir.path() + "/absent.json: open " + dir.path() +
           "/absent.json: no such file or directory"},
      {{"-config", bad_json}, {}, "load config " + bad_json + ": unexpected end of JSON input"},
      {{"-config", missing_key},
       {},
       "load config " + missing_key +
           ": invalid configuration: server_name, api_base_url, listen_address and data_dir "
           "are required"},
      // An empty ZAVIK_CONFIG falls back to the default path.
      {{},
       {"ZAVIK_CONFIG="},
       "load config /etc/zavik-server/config.json: open /etc/zavik-server/config.json: no such "
       "file or directory"},
      // ZAVIK_CONFIG is used without -config.
      {{}, {"ZAVIK_CONFIG=" + missing_key}, "load config " + missing_key + ": invalid configuration"},
      // Access control that cannot be had as configured.
      {{"-config", no_group},
       {},
       "api_group \"no-such-group-zavik\" does not exist: create it (groupadd --system "
       "no-such-group-zavik) or name another group in api_group"},
      {{"-config", token_config},
       {},
       "api token file " + open_token + ": every user may read or change it (mode 0644): chmod "
                                        "o-rwx " + open_token},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinPath("zavik-server")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.line;
    // Fatal errors are ordinary log lines with a time in front, not bare text.
    EXPECT_TRUE(std::regex_search(r.err, kLogPrefix)) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

TEST(DaemonTest, ExplicitConfigWinsOverEnvironment) {
  TempDir dir;
  int port = FreePort();
  std::string good = dir.Write("good.json", Daemon::ConfigJson(port, dir.path() + "/data"));
  // An empty object lacks the required keys and would stop the start. Becoming healthy thus proves
  // that the file given by -config was used.
  std::string bad = dir.Write("bad.json", "{}");
  Daemon d;
  d.Start({BinPath("zavik-server"), "-config", good}, {"ZAVIK_CONFIG=" + bad});
  ASSERT_TRUE(d.WaitHealthy(port)) << d.Log();
  EXPECT_EQ(d.Stop(SIGTERM), 0);

  // The same port and data directory are used again, which works because the first daemon has
  // already been stopped.
  Daemon from_env;
  from_env.Start({BinPath("zavik-server")}, {"ZAVIK_CONFIG=" + good});
  ASSERT_TRUE(from_env.WaitHealthy(port)) << from_env.Log();
  EXPECT_EQ(from_env.Stop(SIGINT), 0);
  // Read after Stop, so that the shutdown lines are included.
  std::string log = from_env.Log();
  EXPECT_NE(log.find("zAvik Server 0.5.1 listening on 127.0.0.1:" + std::to_string(port) +
                     "; backend=http://127.0.0.1:1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("received interrupt, shutting down"), std::string::npos) << log;
  // A loopback address must give no warning, the counterpart of the next test.
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

// The local API has no authentication: an address others can reach is
// named in a warning before anything listens.
TEST(DaemonTest, ListenAddressBeyondLoopbackIsWarnedAbout) {
  TempDir dir;
  // A documentation address no interface holds: the bind fails, so nothing
  // is ever exposed by this test.
  const std::string address = "192.0.2.1:" + std::to_string(FreePort());
  std::string cfg = dir.Write(
      "c.json", R"({"server_name": "t", "api_base_url": "http://127.0.0.1:1", "listen_address": ")" +
                    address + R"(", "data_dir": ")" + dir.path() + R"(/data"})");
  // RunProgram waits for the program to end, which it does here because the bind fails.
  auto r = RunProgram({BinPath("zavik-server"), "-config", cfg});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The positions are kept, not just the fact of a match, so that the order of the two lines can
  // be compared.
  auto warning = r.err.find("warning: listen_address " + address +
                            " is not a loopback address; the local API has no authentication");
  auto listening = r.err.find("listening on " + address);
  EXPECT_NE(warning, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("set tls_certificate_file and tls_key_file to turn TLS on"),
            std::string::npos)
      << r.err;
  EXPECT_LT(warning, listening) << r.err;
}

// Started with its standard error on the journal's stream, the daemon
// writes each line with its priority and no time of its own.
TEST(DaemonTest, UnderTheJournalLinesCarryTheirPriority) {
  TempDir dir;
  int port = FreePort();
  std::string config = Daemon::ConfigJson(port, dir.Sub("data"));
  config.replace(config.find("127.0.0.1:" + std::to_string(port)), 9, "0.0.0.0");
  std::string exposed = dir.Write("exposed.json", config);
  std::string bad = dir.Write("bad.json", "{}");
  // What systemd does: JOURNAL_STREAM names the file standard error is.
  auto underJournal = [&](const std::string& config, const std::string& log) {
    // The first exec sends the shell's standard error to the log file, which creates the file
    // before stat reads its device and inode. The second exec replaces the shell with the server,
    // so the signal from Stop reaches the server itself. The paths stand in single quotes and must
    // not contain one.
    return std::vector<std::string>{
        "/bin/sh", "-c",
        "exec 2>'" + log + "'; JOURNAL_STREAM=$(stat -c %d:%i '" + log +
            "') exec '" + BinPath("zavik-server") + "' -config '" + config + "'"};
  };
  Daemon d;
  d.Start(underJournal(exposed, dir.Sub("journal.log")));
  // Standard error goes to the file here, so the file is shown on failure instead of the daemon's
  // own log.
  ASSERT_TRUE(d.WaitHealthy(port)) << ReadFileOrEmpty(dir.Sub("journal.log"));
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  RunProgram(underJournal(bad, dir.Sub("fatal.log")));

  std::string log = ReadFileOrEmpty(dir.Sub("journal.log"));
  // Trimming first removes the final line end, which would otherwise yield an empty last line that
  // fails the pattern.
  for (const auto& line : Split(TrimSpace(log), '\n')) {
    // A letter must follow the priority directly, so a date in between would fail. In syslog's
    // numbering 4 is a warning, 6 is information and the 3 expected below is an error.
    EXPECT_TRUE(std::regex_search(line, std::regex("^<[46]>[a-zA-Z]"))) << line;
  }
  EXPECT_NE(log.find("<4>warning: listen_address 0.0.0.0:" + std::to_string(port)),
            std::string::npos) << log;
  EXPECT_NE(log.find("<6>zAvik Server 0.5.1 listening on 0.0.0.0:"), std::string::npos) << log;
  EXPECT_NE(log.find("<6>zAvik Server stopped\n"), std::string::npos) << log;
  EXPECT_TRUE(ReadFileOrEmpty(dir.Sub("fatal.log")).starts_with("<3>load config " + bad + ": "));
}

TEST(DaemonTest, TakenPortLogsStartLineThenBindError) {
  TempDir dir;
  int port = FreePort();
  std::string cfg = dir.Write("c.json", Daemon::ConfigJson(port, dir.path() + "/data"));
  // Has a data directory of its own, so that the port is the only thing the two servers compete
  // for.
  std::string other = dir.Write("other.json", Daemon::ConfigJson(port, dir.path() + "/other"));
  Daemon first;
  first.Start({BinPath("zavik-server"), "-config", cfg});
  ASSERT_TRUE(first.WaitHealthy(port)) << first.Log();

  auto second = RunProgram({BinPath("zavik-server"), "-config", other});
  EXPECT_EQ(second.exit_code, 1);
  // The start line is logged before the bind is tried, so a failed start shows both lines, in this
  // order.
  auto listening = second.err.find("listening on 127.0.0.1:" + std::to_string(port));
  auto bind = second.err.find("bind: address already in use");
  EXPECT_NE(listening, std::string::npos) << second.err;
  EXPECT_NE(bind, std::string::npos) << second.err;
  EXPECT_LT(listening, bind);
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

// One daemon per data directory. A second one on the same directory stops
// before it reads or repairs anything, whatever port it was given; what a
// killed daemon left half-written is cleared by the next one.
TEST(DaemonTest, SecondDaemonOnTheSameDataDirectoryStopsAtOnce) {
  TempDir dir;
  int port = FreePort();
  const std::string data = dir.path() + "/data";
  std::string cfg = dir.Write("c.json", Daemon::ConfigJson(port, data));
  // With a free port of its own the second configuration cannot fail on the bind, which leaves the
  // data directory as the only reason to stop.
  int port2 = FreePort();
  std::string other_port = dir.Write("o.json", Daemon::ConfigJson(port2, data));
  // Stands in for a state file whose writing was interrupted. It must exist before the first
  // start, which is expected to remove and count it.
  dir.Write("data/resource-policy.json.tmp.a1b2c3d4", "{");
  Daemon first;
  first.Start({BinPath("zavik-server"), "-config", cfg});
  ASSERT_TRUE(first.WaitHealthy(port)) << first.Log();
  EXPECT_FALSE(std::filesystem::exists(data + "/resource-policy.json.tmp.a1b2c3d4"));
  EXPECT_NE(first.Log().find("removed 1 unfinished state file(s) from " + data), std::string::npos)
      << first.Log();

  // The same refusal is expected with the taken port and with the free one, so the lock must be
  // checked before the port matters.
  for (const std::string& config : {cfg, other_port}) {
    auto second = RunProgram({BinPath("zavik-server"), "-config", config});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("data directory " + data + " is in use by another zavik-server (" +
                              data + "/zavik-server.lock is locked by process " +
                              std::to_string(first.pid()) + "); stop it first"),
              std::string::npos)
        << second.err;
    // No start line may appear, as the refusal comes before the server announces its address.
    EXPECT_EQ(second.err.find("listening on"), std::string::npos) << second.err;
  }
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  // The lock goes with its holder.
  Daemon again;
  // Uses the configuration that was just refused, so only the end of the first daemon can explain
  // the success.
  again.Start({BinPath("zavik-server"), "-config", other_port});
  ASSERT_TRUE(again.WaitHealthy(port2)) << again.Log();
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

TEST(DaemonTest, SigtermDuringSlowRequestExitsWithinGrace) {
  TempDir dir;
  int port = FreePort();
  std::string cfg = dir.Write("c.json", Daemon::ConfigJson(port, dir.path() + "/data"));
  Daemon d;
  d.Start({BinPath("zavik-server"), "-config", cfg});
  ASSERT_TRUE(d.WaitHealthy(port)) << d.Log();

  // A client that keeps sending a request body and never finishes.
  std::atomic<bool> done = false;
  // The thread is joined when the test returns, and its loop ends only once done is set. done is
  // declared before it and so outlives it.
  std::jthread slow([&] {
    int fd = Connect(port);
    // The text has no blank line at its end, so the headers stay open and each X-Slow line adds
    // another one. MSG_NOSIGNAL keeps a send to a connection the server has closed from killing
    // the test with SIGPIPE.
    std::string head =
        "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (!done) {
      ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(fd);
  });
  // Gives the client time to connect and send its first lines, so that the signal arrives in the
  // middle of a request.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto start = std::chrono::steady_clock::now();
  // A fatal assertion here would return before done is set and leave the join waiting forever.
  EXPECT_EQ(d.Stop(SIGTERM), 0);
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  // The client never finishes, so a server that waited for it without a limit would miss this
  // bound of 7.5 seconds.
  EXPECT_LT(took, std::chrono::milliseconds(7500));
  EXPECT_NE(d.Log().find("received terminated, shutting down"), std::string::npos);
}

}  // namespace
}  // namespace zavik::testing
