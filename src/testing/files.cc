/*
 * Writes, reads and examines whole files, turning failures into plain values except in ListDir,
 * which throws.
 */
#include "testing/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sys/file.h"

namespace zavik::testing {

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary stream is flushed and closed at the end of this statement, so the data can be
  // read as soon as the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

void WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode is applied after the write, so a new file can end up read-only, and chmod is not
  // subject to the umask.
  WriteFile(path, data);
  ::chmod(path.c_str(), mode);
}

std::string ReadFileOrError(const std::string& path) {
  auto text = sys::ReadFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

std::string ReadFileOrEmpty(const std::string& path) {
  auto text = sys::ReadFile(path);
  return text ? *text : "";
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t FileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // st_mode also holds the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace zavik::testing
