#include "sys/procfs.h"

#include <glob.h>

#include <algorithm>

#include "sys/file.h"

namespace zavik::sys {

namespace {

// The root with glob's special characters escaped, so a root such as
// "/tmp/fixture[1]" is taken literally.
std::string escapeGlob(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

ProcFs::ProcFs(std::string root) {
  // Kept without trailing slashes, so "/" is kept as "".
  while (!root.empty() && root.back() == '/') root.pop_back();
  root_ = std::move(root);
}

std::string ProcFs::root() const { return root_.empty() ? std::string("/") : root_; }

Result<std::string> ProcFs::ReadFile(std::string_view path) const {
  return sys::ReadFile(root_ + std::string(path));
}

std::vector<std::string> ProcFs::Glob(std::string_view pattern) const {
  std::string full = escapeGlob(root_) + std::string(pattern);
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i] + root_.size());
  }
  ::globfree(&g);
  // glob sorts by the locale's collation; the contract is byte order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zavik::sys
