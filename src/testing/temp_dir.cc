#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "sys/file.h"
#include "testing/files.h"
#include "testing/loop_mount.h"

namespace zavik::testing {

TempDir::TempDir(const std::string& name) {
  std::string tmpl = "/tmp/zavik-" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  std::error_code ec;
  auto real = std::filesystem::canonical(tmpl, ec);
  path_ = ec ? tmpl : real.string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  if (MountedWithin(path_)) {
    std::fprintf(stderr, "TempDir: %s still holds a mount; left in place\n", path_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Sub(const std::string& name) const { return sys::JoinPath(path_, name); }

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  std::string p = path_ + "/" + name;
  WriteFile(p, contents);
  return p;
}

}  // namespace zavik::testing
