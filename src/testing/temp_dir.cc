/*
 * Makes a uniquely named directory under /tmp, builds and fills paths below it, and removes it at
 * the end; a failed creation shows only as an empty path.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>

#include "sys/file.h"
#include "testing/files.h"
#include "testing/loop_mount.h"

namespace zavik::testing {

TempDir::TempDir(const std::string& name) {
  std::string tmpl = "/tmp/zavik-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  std::error_code ec;
  // If resolving fails, the unresolved name is kept so that the destructor still removes the
  // directory.
  auto real = std::filesystem::canonical(tmpl, ec);
  path_ = ec ? tmpl : real.string();
}

TempDir::~TempDir() {
  if (!path_.empty()) RemoveUnlessMounted(path_, "TempDir");
}

std::string TempDir::Sub(const std::string& name) const { return sys::JoinPath(path_, name); }

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  std::string p = path_ + "/" + name;
  WriteFile(p, contents);
  return p;
}

}  // namespace zavik::testing
