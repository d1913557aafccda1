// A process runner for tests: programs are canned answers or functions, and
// every command is recorded.
//
//   FakeProcessRunner fake;
//   fake.results["findmnt"] = FakeProcessRunner::Printed("/dev/sda1 ext4 -\n");
//   fake.programs["apptainer"] = [](const Command& cmd, std::stop_token) { ... };
//   auto env = fake.MakeEnv();
//
// A program named in `programs` or `results` (by the last part of argv[0])
// is found at "/fake/bin/NAME"; any other is missing from the search path and
// fails to start, unless `passthrough` is set: then it is looked up and run by
// that runner (the machine's, for tests that fake only some programs). Set
// the maps and `passthrough` before the first run; runs may then come from
// several threads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sys/env.h"
#include "sys/process.h"

namespace zavik::testing {

class FakeProcessRunner : public sys::ProcessRunner {
 public:
  using Program = std::function<Result<sys::ProcessResult>(const sys::Command&, std::stop_token)>;
  std::map<std::string, Program> programs;
  std::map<std::string, sys::ProcessResult> results;
  // Runs the programs named in neither map; null: they are missing.
  sys::ProcessRunner* passthrough = nullptr;

  // A program that exits 0 after printing out.
  static sys::ProcessResult Printed(std::string out);
  // A program that exits with code after printing err on standard error.
  static sys::ProcessResult Exited(int code, std::string err);

  Result<std::string> LookPath(const std::string& name) override;
  Result<sys::ProcessResult> Run(const sys::Command& cmd, std::stop_token stop) override;

  // An Env whose processes are this runner (which must outlive it), with the
  // kernel's tables read under proc_root and the other members real.
  sys::Env MakeEnv(const std::string& proc_root = "/");

  // Every command started so far, in order (argv, environment, files...),
  // those handed to `passthrough` included; one naming an unknown program
  // never starts and is not listed.
  std::vector<sys::Command> commands();
  // Their argv alone.
  std::vector<std::vector<std::string>> calls();

 private:
  bool knows(const std::string& name) const;

  std::mutex mu_;
  std::vector<sys::Command> ran_;  // guarded by mu_
};

}  // namespace zavik::testing
