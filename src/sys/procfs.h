// Reading the kernel's files (/proc, /sys) under a root directory.
//
// The daemon reads them at "/"; tests point a ProcFs at a fixture tree
// holding recorded copies (fixture/proc/cpuinfo, fixture/sys/class/...), so
// the parsers see a machine other than the one running the test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zavik::sys {

// Constant after construction; safe for concurrent use.
class ProcFs {
 public:
  explicit ProcFs(std::string root = "/");

  // The root without trailing slashes; "/" for the machine itself.
  std::string root() const;

  // The whole file at path, an absolute path as seen by the kernel
  // ("/proc/meminfo"), read under the root. Errors name the full path read
  // and answer IsNotFound() when it does not exist.
  Result<std::string> ReadFile(std::string_view path) const;

  // The files matching an absolute shell pattern ("*", "?", "[...]") under
  // the root, as seen by the kernel (without the root), in byte order.
  // No match, or a directory that cannot be read, gives an empty list.
  std::vector<std::string> Glob(std::string_view pattern) const;

 private:
  std::string root_;  // without trailing slashes: "" for "/"
};

}  // namespace zavik::sys
