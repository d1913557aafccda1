/*
 * Wraps the stat, link, unlink, copy and directory-listing system calls so that callers get errors
 * naming the operation and the path. Functions given a Directory work relative to its open
 * descriptor, and the text from PathOf serves only their messages. The copies share one route:
 * open the source, then the destination, and let copyOpen set the mode, move the bytes, sync and
 * close. CopyFileAtomic runs that route into a temporary name and renames it into place. Both
 * listings hand an open stream to readNames.
 */
#include "sys/link.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "sys/dir_stream.h"

namespace zavik::sys {

namespace {

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.Device = st.st_dev;
  fi.Inode = st.st_ino;
  fi.Mode = st.st_mode;
  fi.SizeBytes = static_cast<int64_t>(st.st_size);
  fi.Links = static_cast<uint64_t>(st.st_nlink);
  // Joins whole seconds and the nanosecond remainder: 5 s and 250,000,000 ns become 5.25 s.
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
    // write may take fewer bytes than asked. With n = 1000 and a first write of 600, the next pass
    // sends the remaining 400 from offset 600.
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
    // Null offsets make the kernel use and advance both descriptors' own positions, so each pass
    // resumes where the last ended. A pass moves at most 1 GiB, so larger files need several.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Falls back only while nothing has been copied, when both positions are still where they
    // started. After a successful pass the same errno is reported as a failure.
    if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP)) {
      return copyByReading(in, out, src, dst);
    }
    return Unexpected(ErrnoError(errno, "copy " + src + " " + dst));
  }
}

// Takes out by value because it closes the descriptor itself; in stays with the caller.
Result<void> copyOpen(const Fd& in, Fd out, const std::string& src, const std::string& dst,
                      mode_t perm) {
  // An existing file keeps its old bits, and a new one is narrowed by the
  // umask; either way the copy ends with exactly perm.
  if (::fchmod(out.get(), perm) != 0) return Unexpected(ErrnoError(errno, "chmod " + dst));
  if (auto r = copyBytes(in.get(), out.get(), src, dst); !r) return r;
  // CopyFileAtomic relies on this sync coming before its rename; otherwise a crash could leave the
  // final name on incomplete data.
  if (::fsync(out.get()) != 0) return Unexpected(ErrnoError(errno, "sync " + dst));
  // release gives up ownership first, so the descriptor is not closed again on return. close is
  // checked because some filesystems report write errors only here.
  if (::close(out.release()) != 0) return Unexpected(ErrnoError(errno, "close " + dst));
  return {};
}

Result<std::vector<std::string>> readNames(internal::DirStream dir, const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. A
    // stale value would turn a normal end into an error.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Unexpected(ErrnoError(errno, "readdir " + path));
      break;
    }
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

bool FileInfo::IsRegular() const { return S_ISREG(Mode); }
bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
// True only for info from an Lstat that met a link; Stat follows links and reports their target.
bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }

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

Result<FileInfo> Lstat(const Directory& dir, std::string_view name) {
  struct stat st{};
  // A string_view need not end in a NUL, which the system call requires.
  const std::string n(name);
  if (::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(ErrnoError(errno, "lstat " + dir.PathOf(name)));
  }
  return fromStat(st);
}

Result<FileInfo> Stat(const Directory& dir) {
  struct stat st{};
  if (::fstat(dir.fd(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + dir.path()));
  return fromStat(st);
}

// Fails if the name already exists in to, or if the directories lie on different filesystems.
Result<void> Link(const Directory& from, const Directory& to, std::string_view name) {
  const std::string n(name);
  if (::linkat(from.fd(), n.c_str(), to.fd(), n.c_str(), 0) != 0) {
    return Unexpected(ErrnoError(errno, "link " + from.PathOf(name) + " " + to.PathOf(name)));
  }
  return {};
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

Result<void> RemoveFile(const Directory& dir, std::string_view name) {
  const std::string n(name);
  // With flags 0 a directory is refused, and a symlink is removed itself, not its target.
  if (::unlinkat(dir.fd(), n.c_str(), 0) != 0) {
    return Unexpected(ErrnoError(errno, "remove " + dir.PathOf(name)));
  }
  return {};
}

Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  // The source is opened first, so a missing one fails before dst is created or truncated.
  // O_NOFOLLOW refuses a symlink only as the last path component.
  auto in = OpenFile(src, O_RDONLY | O_NOFOLLOW);
  if (!in) return Unexpected(in.error());
  auto out = OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm);
  if (!out) return Unexpected(out.error());
  return copyOpen(*in, std::move(*out), src, dst, perm);
}

Result<void> CopyFile(const Directory& from, const Directory& to, std::string_view name,
                      mode_t perm) {
  auto in = OpenFile(from, name, O_RDONLY);
  if (!in) return Unexpected(in.error());
  auto out = OpenFile(to, name, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!out) return Unexpected(out.error());
  return copyOpen(*in, std::move(*out), from.PathOf(name), to.PathOf(name), perm);
}

Result<void> CopyFileAtomic(const Directory& from, const Directory& to, std::string_view name,
                            mode_t perm) {
  const std::string src = from.PathOf(name);
  const std::string dst = to.PathOf(name);
  auto in = OpenFile(from, name, O_RDONLY);
  if (!in) return Unexpected(in.error());
  // Made in the target directory itself so that the rename replaces name in one step: others
  // opening it find the old file or the complete new one.
  auto made = CreateTemporary(to, name, perm);
  if (!made) return Unexpected(made.error());
  Fd out = std::move(made->fd);
  const std::string tmp = std::move(made->name);
  // Messages name the file being made, not its temporary name.
  if (auto r = copyOpen(*in, std::move(out), src, dst, perm); !r) {
    ::unlinkat(to.fd(), tmp.c_str(), 0);
    return r;
  }
  const std::string target(name);
  if (::renameat(to.fd(), tmp.c_str(), to.fd(), target.c_str()) != 0) {
    // Saved because the unlinkat below may overwrite errno.
    int err = errno;
    ::unlinkat(to.fd(), tmp.c_str(), 0);
    return Unexpected(ErrnoError(err, "rename " + to.PathOf(tmp) + " " + dst));
  }
  (void)::fsync(to.fd());
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Unexpected(ErrnoError(errno, "open " + path));
  return readNames(internal::DirStream(d, ::closedir), path);
}

Result<std::vector<std::string>> ReadDirNames(const Directory& dir) {
  auto stream = internal::OpenDirStream(dir);
  if (!stream) return Unexpected(stream.error());
  return readNames(std::move(*stream), dir.path());
}

}  // namespace zavik::sys
