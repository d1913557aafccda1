/*
 * Opens, reads, writes, copies and replaces files and directories on Linux, reporting failures as
 * errors that name the path. Paths are resolved in two ways: Directory::Sub, with MakeDirs and
 * OpenDirs on top of it, walks one component at a time and refuses links, while the OpenBeneath
 * functions let openat2 follow links as long as they stay under a root. OpenFile and OpenBeneath
 * check the kind of file on the open descriptor before the caller gets it. WriteFileAtomic and
 * ReplaceBeneath fill a temporary file in the target's own directory and rename it over the target
 * once it is complete.
 */
#include "sys/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/strings.h"
#include "sys/dir_stream.h"
#include "sys/sha256.h"

namespace zavik::sys {

namespace {

// The limit is held against the bytes that arrive, not a size asked for beforehand, which is 0 for
// many files under /proc and can change while the file is read.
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
    // Counted before appending, so out never grows past maxBytes. With maxBytes 100, a file of 100
    // bytes passes and one of 101 fails; nothing cut short is returned.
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
  // Two rounds at most. The second comes only when the directory was just made, or found made, and
  // could not be reopened; its own open then reports why, and attempt > 0 keeps it from creating
  // again.
  for (int attempt = 0;; ++attempt) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    // Kept because the fstatat below may overwrite errno.
    int err = errno;
    // O_DIRECTORY makes a link answer "not a directory": tell which it is.
    struct stat st{};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Unexpected(SymlinkError(path));
    }
    if (err != ENOENT || !create || attempt > 0) return Unexpected(ErrnoError(err, "open " + path));
    // EEXIST means someone else made the name since the open above. The reopen below uses
    // O_NOFOLLOW and O_DIRECTORY again, so a link or a file put there is still refused.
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
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. With it the open
  // returns at once and the fstat below turns the FIFO away.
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
  // Asked of the descriptor rather than the name, so the answer concerns the file actually opened
  // even if the name has been renamed over since.
  if (::fstat(fd.get(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  if (S_ISDIR(st.st_mode)) {
    // As a read of it would fail.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    return Unexpected(ErrnoError(EISDIR, (reading ? "read " : "open ") + path));
  }
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularError(path));
  // A caller that did not ask for O_NONBLOCK must not inherit it. F_SETFL sets the status flags as
  // a whole, so the current ones are read first and others, such as O_APPEND, survive.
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
// randomSuffix and isTemporaryName must agree on this length and on the alphabet a-z, 0-9. After a
// change to either, temporaries left behind in the earlier form are no longer recognised by
// RemoveStaleTemporaries.
constexpr size_t kSuffixLength = 8;

// True for "NAME.tmp.XXXXXXXX" as WriteFileAtomic names its temporary
// files, NAME not empty.
bool isTemporaryName(std::string_view name) {
  // Infix and suffix take 5 + 8 = 13 characters, so "a.tmp.0a1b2c3d" (14) can pass and
  // ".tmp.0a1b2c3d" (13) cannot. The test also keeps the offsets below from wrapping below zero.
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
  // sizeof counts the closing NUL, hence the - 1, which leaves 36 characters: byte 37 gives index
  // 1, 'b'. Clashes need only be rare, since the files are created with O_EXCL.
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

// root without trailing slashes ("/" stays), as messages name it.
std::string trimRoot(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

// The path of rel beneath root, for messages; an absolute rel is named as
// it is.
std::string beneathPath(const std::string& root, std::string_view rel) {
  if (rel.starts_with('/')) return std::string(rel);
  if (rel.empty()) return trimRoot(root);
  return JoinPath(root, rel);
}

Error outsideError(const std::string& root, std::string_view rel) {
  // This is EXDEV, the errno openat2 gives when a path leaves its root, so a refusal made here and
  // one made by the kernel look the same to callers.
  return Error(fmt::format("open {}: outside {}", beneathPath(root, rel), trimRoot(root)),
               std::make_error_code(std::errc::cross_device_link));
}

// Opens root itself, trusted as it is, for resolving beneath it.
Result<Fd> openRoot(const std::string& root) {
  // O_PATH yields a descriptor that serves only as a starting point and needs no read permission
  // on root itself. Links in root are followed; the confinement starts below it.
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Unexpected(ErrnoError(errno, "open " + root));
  return fd;
}

// openat2 of rel beneath dirfd: links followed while they stay beneath it,
// magic links never. Returns the descriptor, or -1 with errno set.
int openat2Beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode unless a file may be made.
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  // The kernel enforces this during the lookup itself: an absolute rel, a ".." climbing above
  // dirfd or a link leading out fails with EXDEV, and no rename can slip in between a check and
  // the open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // At most 17 calls, so a tree under constant renaming ends in an error instead of an endless
  // loop.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced a ".." lookup and the kernel could not be sure
    // it stayed beneath; asking again is the documented answer.
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 16) return -1;
  }
}

// The error of a failed openat2Beneath of rel beneath root.
Error beneathError(int err, const std::string& root, std::string_view rel, int flags) {
  const std::string path = beneathPath(root, rel);
  if (err == EXDEV) return outsideError(root, rel);
  // Without O_NOFOLLOW, ELOOP can also mean a magic link or too many links in a row, so it then
  // keeps the plain errno text below.
  if (err == ELOOP && (flags & O_NOFOLLOW) != 0) return SymlinkError(path);
  // A FIFO without a reader opened for writing, and a socket.
  if (err == ENXIO) return NotRegularError(path);
  return ErrnoError(err, "open " + path);
}

Error canceledError() {
  return Error("context canceled", std::make_error_code(std::errc::operation_canceled));
}

// Copies fromFd to its end into fd (path names it), at most limit bytes,
// taking the digest on the way, and flushes fd to disk when asked.
Result<CopiedFile> copyHashedInto(int fromFd, int fd, const std::string& path, uint64_t limit,
                                  const std::stop_token& stop, bool flush) {
  Sha256Pipe hash;
  CopiedFile out;
  for (bool end = false; !end;) {
    // Each buffer taken leaves this round by one route: Return when something fails, or Hash once
    // its bytes are written. A new early exit must hand it back too.
    char* buf = hash.Take();
    // One byte past the limit is read, to tell a file of exactly limit
    // bytes from a longer one; a buffer is filled before it is written, so
    // writes are large whatever pieces the source hands out.
    const uint64_t left = limit - out.bytes;
    // With limit 10 and nothing copied, room is 11: a source of 10 bytes fills 10 and then ends,
    // one of 11 fills 11 and is refused. When left covers a whole buffer no spare byte is needed,
    // and left + 1 is never computed for a huge limit.
    const size_t room = left >= Sha256Pipe::kBufferBytes ? Sha256Pipe::kBufferBytes
                                                         : static_cast<size_t>(left) + 1;
    size_t have = 0;
    while (have < room) {
      // Looked at before each read, so a stop takes effect between reads; it does not wake one
      // that is already waiting for data.
      if (stop.stop_requested()) {
        hash.Return(buf);
        return Unexpected(canceledError());
      }
      ssize_t n = ::read(fromFd, buf + have, room - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        hash.Return(buf);
        return Unexpected(ErrnoError(err, "read source of " + path));
      }
      if (n == 0) {
        // Only marks the end: bytes gathered before it still pass through the write and the hash
        // below. An empty source gives 0 bytes and the digest of no data.
        end = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    // Tested before the write, so the target never holds more than limit bytes.
    if (have > left) {
      hash.Return(buf);
      return Unexpected(Error(fmt::format("input exceeds limit: more than {} bytes", limit),
                              std::make_error_code(std::errc::file_too_large)));
    }
    if (auto r = WriteAll(fd, std::string_view(buf, have), path); !r) {
      hash.Return(buf);
      return Unexpected(r.error());
    }
    hash.Hash(buf, have);
    out.bytes += have;
  }
  if (flush && ::fsync(fd) != 0) return Unexpected(ErrnoError(errno, "sync " + path));
  auto digest = hash.Finish();
  if (!digest) return Unexpected(digest.error());
  out.sha256 = std::move(*digest);
  return out;
}

// CopyHashed, flushing the copy to disk when asked.
Result<CopiedFile> copyHashed(int fromFd, const Directory& toDir, const std::string& name,
                              uint64_t limit, const std::stop_token& stop, bool flush) {
  const std::string path = toDir.PathOf(name);
  // The name must be one component. A slash would let openat walk into other directories, and a
  // NUL would cut c_str() short and create a different name from the one reported.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      name.find('\0') != std::string::npos) {
    return Fail("invalid path name {}", Quote(name));
  }
  // O_EXCL makes an existing name an error instead of overwriting it. That error returns before
  // fail is defined, so a file that was already there is not unlinked.
  Fd fd(::openat(toDir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kFileMode));
  if (!fd.valid()) {
    if (errno == ELOOP) return Unexpected(SymlinkError(path));
    return Unexpected(ErrnoError(errno, "open " + path));
  }
  // From here on the file is this call's own, so any failure removes it. The Error is built before
  // fail runs, so its errno is that of the failed call and not of the unlink.
  auto fail = [&](Error e) {
    fd.reset();
    ::unlinkat(toDir.fd(), name.c_str(), 0);
    return Unexpected(std::move(e));
  };
  // The umask may have narrowed the mode.
  if (::fchmod(fd.get(), kFileMode) != 0) return fail(ErrnoError(errno, "chmod " + path));
  auto copied = copyHashedInto(fromFd, fd.get(), path, limit, stop, flush);
  if (!copied) return fail(copied.error());
  // release() comes first because Linux frees the descriptor even when close reports an error; a
  // second close could hit a number another thread has since been given.
  if (::close(fd.release()) != 0) return fail(ErrnoError(errno, "close " + path));
  return copied;
}

}  // namespace

std::string TemporaryName(std::string_view name) {
  return std::string(name) + std::string(kTempInfix) + randomSuffix();
}

// Comparing the whole length keeps names with a common start apart: "a.b.tmp.0a1b2c3d" starts with
// "a" but is no temporary of "a". An empty name accepts temporaries of any file.
bool IsTemporaryName(std::string_view entry, std::string_view name) {
  if (!isTemporaryName(entry)) return false;
  if (name.empty()) return true;
  return entry.size() == name.size() + kTempInfix.size() + kSuffixLength && entry.starts_with(name);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part: if 60 of 100 bytes are accepted, the next round sends the other 40.
  // On an error, what was already written stays in the file, and removing it is up to the caller.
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
  // root is opened without O_NOFOLLOW, so links in it are followed; only the components of rel go
  // through openDirAt, which refuses them.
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
  // A borrowed number, first this directory's and then current's. It has to be set again after
  // each move into current, which owns the level reached.
  int parent = fd_.get();
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // Empty pieces are skipped, so "a//b/" opens a and then b, and "/a" means a beneath this
    // directory, not beneath the filesystem's root.
    if (name.empty()) continue;
    // Tested only when the walk reaches the name, so with create the directories before it have
    // already been made. walkDirs checks the whole path first and avoids that.
    if (name == "." || name == "..") return Fail("invalid path name {}", Quote(name));
    path = JoinPath(path, name);
    auto next = openDirAt(parent, name, path, create);
    if (!next) {
      const Error& e = next.error();
      // Relies on the wording of openDirAt's errors: "mkdir ..." passes through unchanged, as does
      // a link's error. If a is missing, Sub("a/b/c") on /srv reports "open /srv/a/b/c", not "open
      // /srv/a".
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
    // rel held no names, so the result is this directory again on a descriptor of its own. A
    // duplicate shares its read position with the original, which is why OpenDirStream opens "."
    // afresh instead.
    current = Fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return Unexpected(ErrnoError(errno, "open " + path));
  }
  return Directory(std::move(current), std::move(path));
}

// Judges the text alone and touches no file. "a/b" is plain; "", "/a", "a//b", "a/" and "a/../b"
// are not.
bool IsPlainPath(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  for (;;) {
    size_t slash = rel.find('/');
    std::string_view name = rel.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

namespace {

// Opens each directory of rel beneath base in turn, making it first when
// create is set; MakeDirs and OpenDirs.
Result<Directory> walkDirs(const Directory& base, std::string_view rel, bool create) {
  // Checked in full before the first step, so a bad name late in rel leaves no directories behind.
  // It also rules out an empty rel, so current is set by the time it is returned.
  if (!IsPlainPath(rel)) return Fail("invalid path name {}", Quote(rel));
  std::optional<Directory> current;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view name = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // One name at a time, so an error names the component that failed.
    const Directory& at = current ? *current : base;
    auto next = at.Sub(name, create);
    if (!next) {
      const Error& e = next.error();
      // When creating, a file standing in a directory's place is reported as a failed mkdir, the
      // form MkdirAll uses as well.
      if (create && e.Is(std::errc::not_a_directory) && e.message().starts_with("open ")) {
        return Unexpected(ErrnoError(ENOTDIR, "mkdir " + at.PathOf(name)));
      }
      return Unexpected(e);
    }
    current.emplace(std::move(*next));
  }
  return std::move(*current);
}

}  // namespace

Result<Directory> MakeDirs(const Directory& base, std::string_view rel) {
  return walkDirs(base, rel, /*create=*/true);
}

Result<Directory> OpenDirs(const Directory& base, std::string_view rel) {
  return walkDirs(base, rel, /*create=*/false);
}

Result<Directory> Directory::OpenBeneath(const std::string& root, std::string_view rel) {
  auto rootFd = openRoot(root);
  if (!rootFd) return Unexpected(rootFd.error());
  // openat2 answers ENOENT to an empty path, so "." stands for root itself.
  const std::string name = rel.empty() ? std::string(".") : std::string(rel);
  Fd fd(openat2Beneath(rootFd->get(), name, O_RDONLY | O_DIRECTORY, 0));
  if (!fd.valid()) return Unexpected(beneathError(errno, root, rel, O_DIRECTORY));
  return Directory(std::move(fd), beneathPath(root, rel));
}

Result<Fd> OpenBeneath(const std::string& root, std::string_view rel, int flags, mode_t mode) {
  auto rootFd = openRoot(root);
  if (!rootFd) return Unexpected(rootFd.error());
  const std::string path = beneathPath(root, rel);
  Fd fd(openat2Beneath(rootFd->get(), std::string(rel), flags | O_NONBLOCK, mode));
  if (!fd.valid()) return Unexpected(beneathError(errno, root, rel, flags));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  // A directory gets this error too, whereas openRegular answers EISDIR for one.
  if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularError(path));
  if ((flags & O_NONBLOCK) == 0) {
    int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) {
      return Unexpected(ErrnoError(errno, "open " + path));
    }
  }
  return fd;
}

namespace {

// True for "/" and for "/" followed by plain names.
bool isNormalAbsolute(std::string_view path) {
  return path == "/" || (path.starts_with('/') && IsPlainPath(path.substr(1)));
}

}  // namespace

Result<AllowedPath> FindAllowed(const std::vector<std::string>& allowedRoots,
                                std::string_view absPath) {
  // The prefix comparison below is sound only for paths with a single spelling, so "/a/", "//a"
  // and "/a/../b" are refused before it.
  if (!isNormalAbsolute(absPath)) {
    return Unexpected(Error(fmt::format("path {} must be absolute and normal", absPath),
                            std::make_error_code(std::errc::invalid_argument)));
  }
  std::optional<AllowedPath> best;
  for (const auto& configured : allowedRoots) {
    const std::string root = trimRoot(configured);
    // A configured root that is relative or not normal matches nothing, though the error at the
    // end still lists it.
    if (!isNormalAbsolute(root)) continue;
    std::string_view rest = absPath;
    if (root != "/") {
      // The character after the prefix must be a slash: root "/srv/data" takes "/srv/data/x" but
      // not "/srv/database", where the character at index 9 is 'b'.
      if (!rest.starts_with(root) || rest.size() <= root.size() || rest[root.size()] != '/') {
        continue;
      }
      rest.remove_prefix(root.size());
    }
    rest.remove_prefix(1);
    // A root is not inside itself; this catches the path "/" under the root "/".
    if (rest.empty()) continue;
    // The longest root wins whatever the configured order. With "/srv" and "/srv/data/", the path
    // "/srv/data/a/b" gives root "/srv/data" and the rest "a/b", a split that OpenBeneath can take
    // as it is.
    if (!best || root.size() > best->root.size()) best = AllowedPath{root, std::string(rest)};
  }
  if (best) return std::move(*best);
  std::string allowed;
  for (const auto& root : allowedRoots) allowed += (allowed.empty() ? "" : ", ") + root;
  const std::string why =
      allowedRoots.empty() ? "none are allowed: an administrator sets allowed_file_directories"
                           : "allowed_file_directories: " + allowed;
  return Unexpected(
      Error(fmt::format("path {} is not inside a directory this node allows ({})", absPath, why),
            std::make_error_code(std::errc::permission_denied)));
}

Result<CopiedFile> CopyHashed(int fromFd, const Directory& toDir, const std::string& name,
                              uint64_t limit, std::stop_token stop) {
  return copyHashed(fromFd, toDir, name, limit, stop, /*flush=*/false);
}

Result<CopiedFile> ReplaceBeneath(int fromFd, const std::string& root, std::string_view rel,
                                  std::stop_token stop) {
  // Must come before the split: "/x" would become an empty parent and the name "x", and so land in
  // root instead of being refused.
  if (rel.starts_with('/')) return Unexpected(outsideError(root, rel));
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    return Fail("invalid path name {}", Quote(rel));
  }
  // Only the last name is checked as text. The parent may hold links or "..", and the kernel
  // decides whether it stays beneath root.
  auto dir = Directory::OpenBeneath(root, parent);
  if (!dir) return Unexpected(dir.error());
  const std::string path = dir->PathOf(name);
  // Checked before the copy, so nothing is written for a name that cannot
  // be replaced; a rename never writes through what is there.
  struct stat st{};
  // The last component is not followed, so a link there counts as not regular and is refused. A
  // missing name is fine: the rename then creates it.
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return Unexpected(NotRegularError(path));
  } else if (errno != ENOENT) {
    return Unexpected(ErrnoError(errno, "lstat " + path));
  }
  const std::string tmp = TemporaryName(name);
  // Flushed before the rename, so that after a crash the name does not stand for data that never
  // reached the disk. On failure copyHashed has already removed the temporary.
  auto copied = copyHashed(fromFd, *dir, tmp, kNoSizeLimit, stop, /*flush=*/true);
  if (!copied) return Unexpected(copied.error());
  // Both names are in one directory, so the switch is atomic: a reader that has the old file open
  // keeps it, and later opens get the new one. The new file has kFileMode, not the mode of the
  // file it replaces.
  if (::renameat(dir->fd(), tmp.c_str(), dir->fd(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir->fd(), tmp.c_str(), 0);
    return Unexpected(ErrnoError(err, "rename " + dir->PathOf(tmp) + " " + path));
  }
  (void)::fsync(dir->fd());
  // The directory flush just before is best effort: the new file is already in place, so a failure
  // there is not reported.
  return copied;
}

std::string Directory::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Error NotRegularError(const std::string& path) {
  return Error("open " + path + ": not a regular file",
               std::make_error_code(std::errc::not_supported));
}

Result<Fd> OpenFile(const Directory& dir, std::string_view name, int flags, mode_t mode) {
  // Beneath a Directory a link as the last component is always refused; the overload taking a
  // plain path follows one unless the caller passes O_NOFOLLOW.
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
  // stat follows links, so a link to a directory counts as present. Directories that already exist
  // keep their mode.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Unexpected(ErrnoError(ENOTDIR, "mkdir " + path));
  }
  std::string parent = Dir(path);
  // Parents are made first: for "/a/b/c" with only /a present, the call for "/a/b" finds /a, makes
  // b, and then c is made here.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile, or path ends in a slash: for "a/b/" the parent
    // is "a/b", which the recursion has just created.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Unexpected(ErrnoError(err, "mkdir " + path));
  }
  // The umask may have narrowed the mode; directories get exactly mode.
  ::chmod(path.c_str(), mode);
  return {};
}

// Gives the kernel's present name for the open directory, which can differ from dir.path() when a
// link led there or it has been renamed since.
Result<std::string> RealPathOf(const Directory& dir) {
  const std::string link = "/proc/self/fd/" + std::to_string(dir.fd());
  std::string out(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return Unexpected(ErrnoError(errno, "readlink " + dir.path()));
  // readlink cuts a long target short without an error, so a completely filled buffer cannot be
  // told from a cut one and is refused; 4095 bytes is the longest answer accepted.
  if (static_cast<size_t>(n) >= out.size()) return Fail("readlink {}: path too long", dir.path());
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             Sync sync) {
  auto dir = Directory::Open(Dir(path));
  if (!dir) return Unexpected(dir.error());
  return WriteFileAtomic(*dir, Base(path), data, mode, sync);
}

// Tries up to 10 names, moving on only when one is taken; any other error ends it at once. The
// caller gets the descriptor and the name, and has to rename or remove the file.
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
                             mode_t mode, Sync sync) {
  const std::string target(name);
  const std::string path = dir.PathOf(name);
  // A name of its own per writer, so concurrent writers of one file never
  // rename each other's half-written data.
  auto made = CreateTemporary(dir, name, mode);
  if (!made) return Unexpected(made.error());
  Fd fd = std::move(made->fd);
  const std::string tmp = std::move(made->name);
  const std::string tmpPath = dir.PathOf(tmp);
  // Only the name is removed here: fd closes itself when the function returns, and an open file
  // can be unlinked.
  auto fail = [&](Error e) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return Unexpected(std::move(e));
  };
  // openat's mode passes through the umask: 0666 under umask 022 creates 0644, and this restores
  // 0666 before the file takes its final name.
  if (::fchmod(fd.get(), mode) != 0) return fail(ErrnoError(errno, "chmod " + tmpPath));
  if (auto r = WriteAll(fd.get(), data, tmpPath); !r) return fail(r.error());
  const bool durable = sync == Sync::kDurable;
  // This flush has to precede the rename. Without kDurable readers still see either the whole old
  // file or the whole new one, but a crash soon after may lose the new data.
  if (durable && ::fsync(fd.get()) != 0) return fail(ErrnoError(errno, "sync " + tmpPath));
  if (::close(fd.release()) != 0) return fail(ErrnoError(errno, "close " + tmpPath));
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), target.c_str()) != 0) {
    return fail(ErrnoError(errno, "rename " + tmpPath + " " + path));
  }
  if (durable) (void)::fsync(dir.fd());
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
  // The stream now owns fd, and closedir closes both; only the failure path above closes fd by
  // hand.
  return DirStream(d, ::closedir);
}

}  // namespace internal

// A file's age is not considered, so this belongs where no writer of name is at work: a writer
// whose temporary is gone fails at its rename.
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
    // A directory that happens to bear such a name is left alone; a link is removed itself, not
    // its target.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(dir.fd(), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

// Does not follow links, so a dangling one exists. Any failure of lstat, such as a parent that may
// not be searched, also reads as false.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// "a//b" gives "a", "/a" gives "/", "a" gives "." and "a/b/" gives "a/b"; for that last path Base
// returns an empty name.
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

// Puts exactly one slash at the seam: "a//" and "/b" give "a/b", "/" and "etc" give "/etc". An
// absolute name is thus placed beneath dir, except that an empty dir returns it unchanged.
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
