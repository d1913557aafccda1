// Test support: a storage Env whose outside programs are canned answers.
//
//   FakePrograms fake;
//   fake.results["findmnt"] = FakePrograms::Printed("/dev/sda1 ext4 -\n");
//   auto st = storage::Inspect(dir, fake.MakeEnv());
//
// A program named in `results` is found at "/fake/bin/NAME" and answers
// with its result; any other is missing from PATH. Every run is recorded in
// `calls` (its argv). Safe for concurrent runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "storage/env.h"
#include "sys/procfs.h"

namespace zavik::testing {

class FakePrograms {
 public:
  std::map<std::string, sys::ProcessResult> results;

  // A program that exits 0 after printing out.
  static sys::ProcessResult Printed(std::string out) {
    sys::ProcessResult r;
    r.exit_code = 0;
    r.out = std::move(out);
    return r;
  }
  // A program that exits with code after printing err on standard error.
  static sys::ProcessResult Exited(int code, std::string err) {
    sys::ProcessResult r;
    r.exit_code = code;
    r.err = std::move(err);
    return r;
  }

  // An Env answering from this object (which must outlive it); the mount
  // table is read under proc_root.
  storage::Env MakeEnv(const std::string& proc_root = "/") {
    return storage::Env{
        .look_path = [this](const std::string& name) -> Result<std::string> {
          if (results.count(name) == 0) {
            return Fail("exec: {}: executable file not found in $PATH", "\"" + name + "\"");
          }
          return "/fake/bin/" + name;
        },
        .run = [this](const sys::Command& cmd) -> Result<sys::ProcessResult> {
          std::lock_guard lock(mu_);
          calls_.push_back(cmd.argv);
          std::string name = cmd.argv.at(0).substr(cmd.argv.at(0).rfind('/') + 1);
          auto it = results.find(name);
          if (it == results.end()) return Fail("fork/exec {}: no such file or directory", name);
          return it->second;
        },
        .proc = sys::ProcFs(proc_root),
    };
  }

  // A copy of the argv of every run so far, in order.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace zavik::testing
