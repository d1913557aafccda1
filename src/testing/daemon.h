// Running the project's programs from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace zavik::testing {

// The path of a built program ("zavik-server", "zavikctl", ...).
std::string BinPath(const std::string& program);

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with extra "NAME=value" environment entries.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// The files a daemon under test runs jobs with, written in dir.
struct JobTools {
  std::string bin;       // holds "apptainer": put it first on PATH
  std::string manifest;  // "tools.json": fastp pinned to an image the stand-in pulls
  std::string slow;      // while this file exists, the default script sleeps 60 s
                         // in every command
};

// Writes dir/bin/apptainer, which runs the Apptainer stand-in: script when
// given (each @STANDIN@ in it replaced by the stand-in's quoted path), else a script
// that sleeps 60 s in every command while dir/slow exists; and
// dir/tools.json.
JobTools WriteJobTools(const TempDir& dir, const std::string& script = "");

// A zavik-server started in the background, stopped by its own PID.
class Daemon {
 public:
  // A config naming 127.0.0.1:port and data_dir under dir; extra keys are
  // appended as written (", \"mode\": \"x\"").
  static std::string ConfigJson(int port, const std::string& data_dir,
                                const std::string& extra = "");

  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the program with args; its standard error goes to a log file.
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Start as systemd starts a service: JOURNAL_STREAM names the log file
  // ("device:inode"), as it names the journal's stream.
  void StartUnderJournal(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
  // Waits until GET /health answers 200 on port; false on time-out or exit.
  bool WaitHealthy(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends sig and waits for the exit; the exit status, or 128+signal.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Waits for the process to end by itself; -1 on time-out.
  int Wait(std::chrono::milliseconds limit);
  bool Running();
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             bool journal);

  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

}  // namespace zavik::testing
