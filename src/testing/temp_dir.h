// A scoped temporary directory for tests.
#pragma once

#include <string>

namespace zavik::testing {

// Creates a fresh directory "/tmp/zavik-<name>-XXXXXX" and removes it, with
// everything inside, on destruction (a directory with a filesystem still
// mounted below it is left in place rather than emptied across the mount).
class TempDir {
 public:
  explicit TempDir(const std::string& name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's real path (symbolic links resolved); empty when it could
  // not be created.
  const std::string& path() const { return path_; }
  // path() joined with name.
  std::string Sub(const std::string& name) const;
  // Writes a file at name under the directory, making its parent
  // directories, and returns its path.
  std::string Write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace zavik::testing
