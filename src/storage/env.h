// The outside world as the storage operations see it: the outside programs
// (findmnt, lsblk) and the kernel's mount table.
//
// Every operation that touches them takes an Env, defaulting to
// Env::Default(): programs looked up on PATH and run through sys::Run (never a
// shell), and /proc/self/mounts read at "/". Tests copy the default and swap
// members to run a fake program or read a fixture mount table.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "sys/process.h"
#include "sys/procfs.h"

namespace zavik::storage {

struct Env {
  // The full path of a program, as sys::LookPath gives it.
  std::function<Result<std::string>(const std::string& name)> look_path;
  // Runs a program, as sys::Run does: an error only when it cannot start.
  std::function<Result<sys::ProcessResult>(const sys::Command& cmd)> run;
  // Where "/proc/self/mounts" is read.
  sys::ProcFs proc;

  // The real system. Constant; safe for concurrent use.
  static const Env& Default();
};

}  // namespace zavik::storage
