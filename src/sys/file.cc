#include "sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/strings.h"
#include "sys/dir_stream.h"

namespace zavik::sys {

namespace {

Result<std::string> readAll(int fd, const std::string& path, uint64_t maxBytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > maxBytes) {
      return Unexpected(Error(fmt::format("read {}: file is larger than {} bytes", path, maxBytes),
                              std::make_error_code(std::errc::file_too_large)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Opens the directory name beneath parent without following a link,
// creating it when asked.
Result<Fd> openDirAt(int parent, const std::string& name, const std::string& path, bool create) {
  for (int attempt = 0;; ++attempt) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    int err = errno;
    // O_DIRECTORY makes a link answer "not a directory": tell which it is.
    struct stat st{};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Unexpected(SymlinkError(path));
    }
    if (err != ENOENT || !create || attempt > 0) return Unexpected(ErrnoError(err, "open " + path));
    if (::mkdirat(parent, name.c_str(), kDirMode) != 0 && errno != EEXIST) {
      return Unexpected(ErrnoError(errno, "mkdir " + path));
    }
    // The umask may have narrowed the mode; directories get exactly kDirMode.
    Fd made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid()) {
      (void)::fchmod(made.get(), kDirMode);
      return made;
    }
  }
}

// Opens name beneath at (AT_FDCWD for a path) as OpenFile promises: never
// waiting on a FIFO, and returning only a regular file. path names it in
// messages.
Result<Fd> openRegular(int at, const std::string& name, int flags, mode_t mode,
                       const std::string& path) {
  const bool nofollow = (flags & O_NOFOLLOW) != 0;
  Fd fd(::openat(at, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) {
    int err = errno;
    if (err == ELOOP && nofollow) return Unexpected(SymlinkError(path));
    // A FIFO without a reader, opened for writing, and a socket answer
    // ENXIO: tell the kind of file rather than the errno.
    struct stat st{};
    if (err == ENXIO && ::fstatat(at, name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        !S_ISREG(st.st_mode)) {
      return Unexpected(NotRegularError(path));
    }
    return Unexpected(ErrnoError(err, "open " + path));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  if (S_ISDIR(st.st_mode)) {
    // As a read of it would fail.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    return Unexpected(ErrnoError(EISDIR, (reading ? "read " : "open ") + path));
  }
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularError(path));
  if ((flags & O_NONBLOCK) == 0) {
    int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
      return Unexpected(ErrnoError(errno, "open " + path));
    }
  }
  return fd;
}

// The random part of a temporary file name.
constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kSuffixLength = 8;

// True for "NAME.tmp.XXXXXXXX" as WriteFileAtomic names its temporary
// files, NAME not empty.
bool isTemporaryName(std::string_view name) {
  if (name.size() <= kTempInfix.size() + kSuffixLength) return false;
  std::string_view suffix = name.substr(name.size() - kSuffixLength);
  std::string_view infix = name.substr(name.size() - kSuffixLength - kTempInfix.size(), kTempInfix.size());
  if (infix != kTempInfix) return false;
  return std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixLength] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static std::atomic<unsigned> counter{0};
    unsigned n = ++counter ^ static_cast<unsigned>(::getpid());
    for (auto& b : bytes) b = static_cast<unsigned char>(n >>= 3);
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

std::string TemporaryName(std::string_view name) {
  return std::string(name) + std::string(kTempInfix) + randomSuffix();
}

bool IsTemporaryName(std::string_view entry, std::string_view name) {
  if (!isTemporaryName(entry)) return false;
  if (name.empty()) return true;
  return entry.size() == name.size() + kTempInfix.size() + kSuffixLength && entry.starts_with(name);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(ErrnoError(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error SymlinkError(const std::string& path) {
  return Error("open " + path + ": is a symbolic link",
               std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

Result<Directory> Directory::Open(const std::string& root, std::string_view rel, bool create) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(ErrnoError(errno, "open " + root));
  Directory dir(std::move(fd), root);
  if (rel.empty()) return dir;
  return dir.Sub(rel, create);
}

Result<Directory> Directory::Sub(std::string_view rel, bool create) const {
  if (rel.find('\0') != std::string_view::npos) return Fail("invalid path name {}", Quote(rel));
  // Errors name the whole path asked for, as one open of it would, except
  // that a link is named where it was found.
  const std::string full = JoinPath(path_, rel);
  std::string path = path_;
  Fd current;
  int parent = fd_.get();
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") return Fail("invalid path name {}", Quote(name));
    path = JoinPath(path, name);
    auto next = openDirAt(parent, name, path, create);
    if (!next) {
      const Error& e = next.error();
      bool opening = e.message().starts_with("open ");
      if (opening && (e.IsNotFound() || e.Is(std::errc::not_a_directory))) {
        return Unexpected(ErrnoError(e.code().value(), "open " + full));
      }
      return Unexpected(e);
    }
    current = std::move(*next);
    parent = current.get();
  }
  if (!current.valid()) {
    current = Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return Unexpected(ErrnoError(errno, "open " + path));
  }
  return Directory(std::move(current), std::move(path));
}

std::string Directory::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Error NotRegularError(const std::string& path) {
  return Error("open " + path + ": not a regular file",
               std::make_error_code(std::errc::not_supported));
}

Result<Fd> OpenFile(const Directory& dir, std::string_view name, int flags, mode_t mode) {
  return openRegular(dir.fd(), std::string(name), flags | O_NOFOLLOW, mode, dir.PathOf(name));
}

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  return openRegular(AT_FDCWD, path, flags, mode, path);
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return readAll(fd->get(), path, kNoSizeLimit);
}

Result<std::string> ReadFile(const Directory& dir, std::string_view name, uint64_t maxBytes) {
  auto fd = OpenFile(dir, name, O_RDONLY);
  if (!fd) return Unexpected(fd.error());
  return readAll(fd->get(), dir.PathOf(name), maxBytes);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(ErrnoError(ENOTDIR, "mkdir " + path));
  }
  std::string parent = Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(ErrnoError(err, "mkdir " + path));
  }
  // The umask may have narrowed the mode; directories get exactly mode.
  ::chmod(path.c_str(), mode);
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto dir = Directory::Open(Dir(path));
  if (!dir) return Unexpected(dir.error());
  return WriteFileAtomic(*dir, Base(path), data, mode);
}

Result<Temporary> CreateTemporary(const Directory& dir, std::string_view name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    std::string tmp = TemporaryName(name);
    Fd fd(::openat(dir.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode));
    if (fd.valid()) return Temporary{std::move(fd), std::move(tmp)};
    if (errno != EEXIST || attempt > 8) {
      return Unexpected(ErrnoError(errno, "open " + dir.PathOf(name) + ".tmp"));
    }
  }
}

Result<void> WriteFileAtomic(const Directory& dir, std::string_view name, std::string_view data,
                             mode_t mode) {
  const std::string target(name);
  const std::string path = dir.PathOf(name);
  // A name of its own per writer, so concurrent writers of one file never
  // rename each other's half-written data.
  auto made = CreateTemporary(dir, name, mode);
  if (!made) return Unexpected(made.error());
  Fd fd = std::move(made->fd);
  const std::string tmp = std::move(made->name);
  const std::string tmpPath = dir.PathOf(tmp);
  auto fail = [&](Error e) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Unexpected(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError(errno, "chmod " + tmpPath));
  if (auto r = WriteAll(fd.get(), data, tmpPath); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(ErrnoError(errno, "sync " + tmpPath));
  if (::close(fd.release()) != 0) return fail(ErrnoError(errno, "close " + tmpPath));
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), target.c_str()) != 0) {
    return fail(ErrnoError(errno, "rename " + tmpPath + " " + path));
  }
  (void)::fsync(dir.fd());
  return {};
}

namespace internal {

Result<DirStream> OpenDirStream(const Directory& dir) {
  int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Unexpected(ErrnoError(errno, "open " + dir.path()));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Unexpected(ErrnoError(err, "open " + dir.path()));
  }
  return DirStream(d, ::closedir);
}

}  // namespace internal

Result<int> RemoveStaleTemporaries(const Directory& dir, std::string_view name) {
  auto stream = internal::OpenDirStream(dir);
  if (!stream) return Unexpected(stream.error());
  DIR* d = stream->get();
  // Names are tested as they stream by, so a directory of any size costs no
  // memory; removing entries while reading never skips one that existed.
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!IsTemporaryName(e->d_name, name)) continue;
    struct stat st{};
    if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(dir.fd(), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Dir(const std::string& path) {
  size_t pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  while (pos > 0 && path[pos - 1] == '/') --pos;
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string Base(const std::string& path) {
  size_t pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out.push_back('/');
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out.append(name);
  return out;
}

}  // namespace zavik::sys
