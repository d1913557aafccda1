// File access used by every package that keeps state on disk.
//
// Modes follow one rule: directories the system creates are 0750 (parents
// included), files 0640, credentials 0600. Every state file is replaced
// atomically by WriteFileAtomic, so a crash leaves either the old or the new
// contents, never a truncated file.
//
// Storage that others may write into (job directories, whose container sees
// them writable, and the storage roles) is reached through Directory: from a
// root the system trusts, every further name is opened relative to its
// parent without following a symbolic link, so a planted link can neither
// be read through nor written through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zavik::sys {

inline constexpr mode_t kDirMode = 0750;
inline constexpr mode_t kFileMode = 0640;
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr uint64_t kNoSizeLimit = std::numeric_limits<uint64_t>::max();

// An owned file descriptor, closed on destruction. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An open directory and the path it was reached by (used in messages only).
// Safe to use from several threads once opened.
class Directory {
 public:
  // Opens root, trusted as it is (symbolic links in it are followed), then
  // each name of rel ("a/b/c"; empty for root itself) beneath the one before,
  // never following a symbolic link. With create, missing directories are
  // made with kDirMode. Errors: "open PATH: is a symbolic link" (code
  // ELOOP) for a link anywhere in rel, "open PATH: not a directory", the
  // open error (IsNotFound() for a missing directory), "mkdir PATH: ...",
  // and "invalid path name %q" for a "." or ".." component or a NUL byte.
  static Result<Directory> Open(const std::string& root, std::string_view rel = {},
                                bool create = false);
  // Opens rel beneath this directory, as Open does.
  Result<Directory> Sub(std::string_view rel, bool create = false) const;
  // Opens the directory rel beneath root as OpenBeneath resolves a file:
  // links that stay inside root are followed; any way out of it fails with
  // "open ROOT/REL: outside ROOT" (code EXDEV). Empty rel opens root.
  // Errors otherwise are the open's ("open ROOT/REL: ...", IsNotFound()
  // for a missing directory, "not a directory" for something else).
  static Result<Directory> OpenBeneath(const std::string& root, std::string_view rel);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The path of name inside this directory, for messages.
  std::string PathOf(std::string_view name) const;

 private:
  Directory(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
};

// True when rel is a relative path of plain names ("out/sample.bam"): not
// empty, no leading "/", no empty, "." or ".." component, no NUL byte.
bool IsPlainPath(std::string_view rel);

// Makes (kDirMode, whatever the umask) and opens each directory of rel
// beneath base in turn, never following a symbolic link, and returns the
// last; existing directories are fine. Errors: "invalid path name %q"
// unless IsPlainPath(rel); SymlinkError for a link met on the way, "mkdir
// PATH: not a directory" (code ENOTDIR) for another kind of file there,
// and the mkdir or open error otherwise, PATH naming the component that
// failed. Directories made before an error stay.
Result<Directory> MakeDirs(const Directory& base, std::string_view rel);
// The same without making anything: a missing component gives "open PATH:
// no such file or directory" (IsNotFound()), a non-directory "open PATH:
// not a directory".
Result<Directory> OpenDirs(const Directory& base, std::string_view rel);

// The path dir is at now, with no symbolic link in it, as the kernel
// names the open directory. Errors: "readlink PATH: ...".
Result<std::string> RealPathOf(const Directory& dir);

// The error of opening path when it is a symbolic link that was not followed:
// "open PATH: is a symbolic link", code ELOOP.
Error SymlinkError(const std::string& path);

// The error of opening path when it is something other than a regular file
// or a directory (a FIFO, a socket, a device): "open PATH: not a regular
// file", code ENOTSUP.
Error NotRegularError(const std::string& path);

// Opens the file name in dir with flags (O_NOFOLLOW and O_CLOEXEC are
// added) and mode for a file created, and returns it only when it is a
// regular file. Whatever others can write may be a FIFO, so the open never
// waits: it is made with O_NONBLOCK, which is cleared again before return
// unless flags asked for it. Errors: SymlinkError for a symbolic link;
// NotRegularError for a FIFO (with or without a writer or reader), a
// socket or a device; for a directory, "read PATH: is a directory" when
// opened for reading only, "open PATH: is a directory" otherwise (code
// EISDIR); the open error otherwise ("open PATH: ...", IsNotFound() for a
// missing file).
Result<Fd> OpenFile(const Directory& dir, std::string_view name, int flags,
                    mode_t mode = kFileMode);
// The same for path, links in it followed unless flags holds O_NOFOLLOW (a
// link as its last name then gives SymlinkError).
Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = kFileMode);

// Opens rel beneath the directory root, which is trusted as it is (links
// in root itself are followed). Below root, symbolic links are followed
// as long as they stay inside it (none through /proc's magic links); any
// way out, by "..", an absolute rel or a link pointing outside, fails with
// "open ROOT/REL: outside ROOT" (code EXDEV). O_CLOEXEC is added. The open
// never waits on a FIFO: it is made with O_NONBLOCK, cleared again before
// return unless flags asked for it, and anything but a regular file is
// refused with NotRegularError (a directory included). Errors otherwise:
// "open ROOT/REL: ..." (IsNotFound() for a missing file or directory).
Result<Fd> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                       mode_t mode = 0);

// Where an absolute path lies: the allowed directory holding it and the
// path relative to that directory.
struct AllowedPath {
  std::string root;  // as configured, without a trailing "/" ("/" stays)
  std::string rel;   // plain names (IsPlainPath), never empty
};
// The directory of allowedRoots that holds absPath, judged by the names
// alone (nothing is looked up on disk; links are OpenBeneath's to
// refuse); when several do, the longest. A root holds only what lies
// strictly beneath it; a trailing "/" of a root is ignored, and a root
// that is not absolute and normal holds nothing. Errors: "path P must be
// absolute and normal" (code EINVAL) when absPath does not start with "/"
// or holds an empty, "." or ".." component or a NUL byte; "path P is not
// inside a directory this node allows (allowed_file_directories: A, B)",
// or "... (none are allowed: an administrator sets
// allowed_file_directories)" when the list is empty (code EACCES).
Result<AllowedPath> FindAllowed(const std::vector<std::string>& allowedRoots,
                                std::string_view absPath);

// What a hashing copy wrote.
struct CopiedFile {
  uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// Copies fromFd, from its current offset to its end, into the new file
// toDir/name (made with O_EXCL, never through a link, mode kFileMode
// whatever the umask), taking its SHA-256 on the way. fromFd must be
// blocking; stop is checked between reads. The copy is not flushed to
// disk. Errors: "invalid path name %q" unless name is one plain name; the
// open's ("open PATH: file exists" when the name is taken, SymlinkError
// for a link), "read source of PATH: ...", "write PATH: ...",
// "input exceeds limit: more than N bytes" (code EFBIG) once more than
// limit bytes arrive, and "context canceled" (code ECANCELED) when stop
// is requested. On any error after the file was made, it is removed.
Result<CopiedFile> CopyHashed(int fromFd, const Directory& toDir, const std::string& name,
                              uint64_t limit, std::stop_token stop = {});

// Replaces the regular file rel beneath root with the contents of fromFd
// (from its current offset, blocking, stop checked between reads), taking
// their SHA-256 on the way. rel's directory must exist and is reached as
// Directory::OpenBeneath reaches it (links that stay inside root
// followed, a way out refused with "open ROOT/DIR: outside ROOT"); the
// file is written under a TemporaryName there (mode kFileMode), flushed to
// disk, renamed over rel's last name and the directory flushed, so rel is
// either what it was or the whole copy. A file of that name that is not
// regular (a directory, a symbolic link, a FIFO) is refused with
// NotRegularError and left as it is. Errors also "invalid path name %q"
// when rel's last name is empty, "." or "..", "context canceled" (code
// ECANCELED), and those of reading, writing and renaming; on any error the
// temporary file is removed.
Result<CopiedFile> ReplaceBeneath(int fromFd, const std::string& root, std::string_view rel,
                                  std::stop_token stop = {});

// The whole regular file at path (links followed), opened as OpenFile
// opens it, so a FIFO is refused rather than waited on. Errors read "open
// PATH: no such file or directory" and answer IsNotFound() when the file
// does not exist, and are OpenFile's otherwise.
Result<std::string> ReadFile(const std::string& path);
// The whole regular file name in dir, opened with OpenFile (a symbolic
// link, a FIFO and the like refused). A file longer than maxBytes fails
// with "read PATH: file is larger than N bytes" without being read
// further.
Result<std::string> ReadFile(const Directory& dir, std::string_view name,
                             uint64_t maxBytes = kNoSizeLimit);

// Creates path and any missing parents with kDirMode. An existing directory
// is fine; an existing non-directory is an error ("mkdir PATH: not a
// directory").
Result<void> MkdirAll(const std::string& path, mode_t mode = kDirMode);

// Writes data to a temporary file beside PATH (PATH.tmp.XXXXXXXX, mode as
// given), flushes it to disk, renames it over PATH and flushes the
// directory. On failure PATH is unchanged and the temporary file is removed.
// Concurrent writers of one PATH never disturb each other; the last rename
// wins. The parent directory must exist.
//
// With Sync::kAtomic the file and the directory are not flushed: a crash
// may leave the old contents (never a mix), for files written again from
// another that is durable (a copy published for people, a status on the way
// to an end that is flushed).
enum class Sync { kDurable, kAtomic };
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             mode_t mode = kFileMode, Sync sync = Sync::kDurable);
// The same for the file name in dir. A symbolic link of that name is
// replaced, never written through.
Result<void> WriteFileAtomic(const Directory& dir, std::string_view name, std::string_view data,
                             mode_t mode = kFileMode, Sync sync = Sync::kDurable);

// Removes what WriteFileAtomic leaves when the process dies between making
// its temporary file and renaming it: the regular files (or symbolic links,
// never followed) in dir named "NAME.tmp." and eight lower-case letters or
// digits; only those of name when it is given, of any NAME otherwise. Call
// only while nothing writes into dir. Returns how many were removed; fails
// only when dir cannot be read.
Result<int> RemoveStaleTemporaries(const Directory& dir, std::string_view name = {});

// The name of a new temporary file for name in the same directory, as
// WriteFileAtomic names its own ("NAME.tmp." and eight random lower-case
// letters or digits), so RemoveStaleTemporaries finds what a killed writer
// left.
std::string TemporaryName(std::string_view name);
// True when entry is a temporary name of name as TemporaryName makes them;
// of any NAME when name is empty.
bool IsTemporaryName(std::string_view entry, std::string_view name = {});

// A file of its own beside name in dir, under a fresh TemporaryName, made
// (O_EXCL, links never followed) with mode; its descriptor and its name.
// Error: "open PATH.tmp: ...", PATH naming dir/name.
struct Temporary {
  Fd fd;
  std::string name;
};
Result<Temporary> CreateTemporary(const Directory& dir, std::string_view name, mode_t mode);

// Writes all of data to fd, retrying short writes. Errors: "write PATH:
// ...", path naming the file in messages only.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// True when something exists at path (any type, symbolic links not followed).
bool Exists(const std::string& path);

// The directory part of a path ("a/b/c" gives "a/b", "c" gives ".").
std::string Dir(const std::string& path);
// The last element of a path ("a/b/c" gives "c").
std::string Base(const std::string& path);
// path joined to name with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace zavik::sys
