// Reading and writing whole files in tests, where a failure should show in
// the comparison that follows rather than stop the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zavik::testing {

// Replaces the file at path with data, making its parent directories first;
// the new file's mode follows the umask. A failure leaves the file short or
// missing, for the test's own checks to catch.
void WriteFile(const std::string& path, std::string_view data);
// The same, then sets the file's permission bits to mode.
void WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The whole file, or "<error message>" when it cannot be read, so that a
// comparison against the expected text names the reason.
std::string ReadFileOrError(const std::string& path);
// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

// The names of the entries in dir, sorted. Throws
// std::filesystem::filesystem_error when dir cannot be listed.
std::vector<std::string> ListDir(const std::string& dir);

// The permission bits (07777) of path, following links; 0 when it cannot
// be examined.
mode_t FileMode(const std::string& path);

}  // namespace zavik::testing
