/*
 * Adds up the disk space a directory tree occupies, walking it depth first with an explicit stack
 * of open directory streams instead of recursion. The top of the stack is the directory being
 * read; a subdirectory is pushed when met and popped at its end. Limits on bytes, entries and
 * depth cut the walk short and clear complete.
 */
#include "sys/tree_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

namespace zavik::sys {

namespace {

// An open directory stream, closed on destruction.
struct Stream {
  DIR* d = nullptr;
  explicit Stream(DIR* dir) : d(dir) {}
  // Nulls the source, so that growth of the stack does not close a moved stream.
  Stream(Stream&& o) noexcept : d(std::exchange(o.d, nullptr)) {}
  Stream& operator=(Stream&&) = delete;
  ~Stream() {
    if (d != nullptr) ::closedir(d);
  }
};

// A stream over the directory fd names; nullptr when it cannot be read.
DIR* streamOf(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

}  // namespace

Result<TreeUsage> MeasureTree(const Directory& dir, uint64_t stopAbove, uint64_t maxEntries,
                              int maxDepth) {
  struct stat top{};
  if (::fstat(dir.fd(), &top) != 0) return Unexpected(ErrnoError(errno, "stat " + dir.path()));
  // A fresh open gives the stream its own read position and a descriptor that closedir may close,
  // leaving the caller's alone.
  int first = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (first < 0) return Unexpected(ErrnoError(errno, "open " + dir.path()));
  DIR* d = streamOf(first);
  if (d == nullptr) return Unexpected(ErrnoError(errno, "open " + dir.path()));

  TreeUsage out;
  out.bytes = static_cast<uint64_t>(top.st_blocks) * 512;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, counted once
  std::vector<Stream> stack;
  stack.emplace_back(d);
  while (!stack.empty()) {
    if (out.bytes > stopAbove || out.entries >= maxEntries) {
      out.complete = false;
      break;
    }
    DIR* cur = stack.back().d;
    errno = 0;
    dirent* e = ::readdir(cur);
    if (e == nullptr) {
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(cur), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++out.entries;
    if (st.st_dev != top.st_dev) continue;  // another filesystem mounted here
    // A file with two names and 8 blocks adds 4096 bytes at the first name and nothing at the
    // second.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) {
      continue;
    }
    out.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) continue;
    // The top directory is depth 1: with maxDepth 1 its subdirectories' own blocks count, but
    // their contents do not.
    if (static_cast<int>(stack.size()) >= maxDepth) {
      out.complete = false;
      continue;
    }
    int fd = ::openat(::dirfd(cur), e->d_name,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (DIR* sub = streamOf(fd)) stack.emplace_back(sub);
  }
  return out;
}

}  // namespace zavik::sys
