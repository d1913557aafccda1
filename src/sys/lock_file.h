// One process at a time for a directory the process owns.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys {

// An exclusive advisory lock (an open file description lock) on a file, held for as long as this
// object lives; the kernel drops it when the process ends however it ends,
// so a crash never leaves a stale lock behind. The descriptor is
// close-on-exec: no child ever holds the lock. Move-only.
class LockFile {
 public:
  // Creates path if missing (kFileMode; a symbolic link is refused), takes
  // the lock without waiting and writes the caller's process ID into the
  // file. When another process holds it the error answers IsHeld() true and
  // reads "PATH is locked by process PID" (the PID as that holder wrote it,
  // or "another process" when unreadable).
  static Result<LockFile> Acquire(const std::string& path);

  static bool IsHeld(const Error& e);

 private:
  explicit LockFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace zavik::sys
