#include "sys/link.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace zavik::sys {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.Device = st.st_dev;
  fi.Inode = st.st_ino;
  fi.Mode = st.st_mode;
  fi.SizeBytes = static_cast<int64_t>(st.st_size);
  fi.Links = static_cast<uint64_t>(st.st_nlink);
  fi.ModifiedAt = Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return fi;
}

// Copies with read and write, for filesystems where copy_file_range cannot
// cross.
Result<void> copyByReading(int in, int out, const std::string& src, const std::string& dst) {
  constexpr size_t kBufferSize = 1 << 20;
  auto buf = std::make_unique<char[]>(kBufferSize);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "read " + src));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Unexpected(ErrnoError(errno, "write " + dst));
      }
      done += w;
    }
  }
}

Result<void> copyBytes(int in, int out, const std::string& src, const std::string& dst) {
  bool copied_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP)) {
      return copyByReading(in, out, src, dst);
    }
    return Unexpected(ErrnoError(errno, "copy " + src + " " + dst));
  }
}

}  // namespace

bool FileInfo::IsRegular() const { return S_ISREG(Mode); }
bool FileInfo::IsDir() const { return S_ISDIR(Mode); }

Result<FileInfo> Stat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  return fromStat(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(ErrnoError(errno, "lstat " + path));
  return fromStat(st);
}

Result<void> Link(const std::string& oldpath, const std::string& newpath) {
  if (::linkat(AT_FDCWD, oldpath.c_str(), AT_FDCWD, newpath.c_str(), 0) != 0) {
    return Unexpected(ErrnoError(errno, "link " + oldpath + " " + newpath));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Unexpected(ErrnoError(errno, "remove " + path));
  return {};
}

Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Unexpected(ErrnoError(errno, "open " + src));
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (out.get() < 0) return Unexpected(ErrnoError(errno, "open " + dst));
  // An existing file keeps its old bits, and a new one is narrowed by the
  // umask; either way the copy ends with exactly perm.
  if (::fchmod(out.get(), perm) != 0) return Unexpected(ErrnoError(errno, "chmod " + dst));
  if (auto r = copyBytes(in.get(), out.get(), src, dst); !r) return r;
  if (::fsync(out.get()) != 0) return Unexpected(ErrnoError(errno, "sync " + dst));
  if (::close(out.release()) != 0) return Unexpected(ErrnoError(errno, "close " + dst));
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Unexpected(ErrnoError(errno, "open " + path));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Unexpected(ErrnoError(errno, "readdir " + path));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace zavik::sys
