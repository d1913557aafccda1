// File metadata, hard links, copies and directory listings.
//
// Errors carry the errno as their code and read like "link OLD NEW: invalid
// cross-device link"; a missing file answers IsNotFound() and a link across
// filesystems answers Is(std::errc::cross_device_link). All functions are
// safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sys/file.h"

namespace zavik::sys {

// What stat or lstat tells about one file.
struct FileInfo {
  dev_t Device = 0;
  ino_t Inode = 0;
  mode_t Mode = 0;  // type and permission bits, as st_mode
  int64_t SizeBytes = 0;
  uint64_t Links = 0;
  Time ModifiedAt = kZeroTime;  // UTC, nanoseconds

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  mode_t Permissions() const { return Mode & 07777; }
  // Same device and inode: two names of one file.
  bool SameFile(const FileInfo& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

// Metadata of path, following symbolic links ("stat PATH: ...").
Result<FileInfo> Stat(const std::string& path);
// Metadata of path itself; a symbolic link is described, not followed
// ("lstat PATH: ...").
Result<FileInfo> Lstat(const std::string& path);

// Metadata of the entry name in dir itself, a symbolic link described, not
// followed ("lstat PATH: ...").
Result<FileInfo> Lstat(const Directory& dir, std::string_view name);
// Metadata of the open directory itself ("stat PATH: ...").
Result<FileInfo> Stat(const Directory& dir);

// Makes newpath another name of the file at oldpath. A symbolic link at
// oldpath is linked as it is, not followed. Fails when newpath exists.
Result<void> Link(const std::string& oldpath, const std::string& newpath);

// Makes to/name another name of the file from/name; a symbolic link is
// linked as it is, not followed. Fails when to/name exists.
Result<void> Link(const Directory& from, const Directory& to, std::string_view name);

// Removes a file (not a directory) ("remove PATH: ...").
Result<void> RemoveFile(const std::string& path);
Result<void> RemoveFile(const Directory& dir, std::string_view name);

// Copies the bytes of the regular file src into dst, created or truncated,
// with exactly the permission bits perm (the umask does not apply), and
// flushes dst to disk before closing it. Both are opened with OpenFile: a
// symbolic link at src or dst is refused (SymlinkError), not followed, and
// so is anything but a regular file (a FIFO is never waited on). A copy
// error is returned in preference to a close error; dst may hold part of
// the data after a failure.
Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm);
// The same from from/name to to/name.
Result<void> CopyFile(const Directory& from, const Directory& to, std::string_view name,
                      mode_t perm);
// Copies from/name (opened with OpenFile) to a new temporary file beside
// to/name (TemporaryName, mode exactly perm), flushes it to disk and renames
// it over to/name: to/name is either what it was or the whole copy, never
// part of one. On failure the temporary file is removed. Errors name the
// source and to/name, as "write DST: no space left on device" (code
// ENOSPC) when the disk fills up.
Result<void> CopyFileAtomic(const Directory& from, const Directory& to, std::string_view name,
                            mode_t perm);

// The names in a directory, without "." and "..", in no particular order.
// A missing directory gives "open PATH: no such file or directory".
Result<std::vector<std::string>> ReadDirNames(const std::string& path);
Result<std::vector<std::string>> ReadDirNames(const Directory& dir);

}  // namespace zavik::sys
