/*
 * Builds a real ext4 filesystem in an image file and mounts it through a loop device by running
 * the system's own tools. Create checks privileges and tools before it touches the disk, then
 * fills in the object step by step, so that a failing return destroys it and the destructor clears
 * up what exists so far. A non-empty device_ is what counts as mounted: Mount reads it from the
 * kernel's mount table, and a successful Unmount clears it.
 */
#include "testing/loop_mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "storage/internal.h"
#include "sys/file.h"
#include "sys/process.h"

namespace zavik::testing {

namespace {

// mkfs.ext4, mount and umount live in sbin directories that a non-login
// PATH may lack.
Result<std::string> findTool(const std::string& name) {
  if (auto found = sys::LookPath(name)) return found;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return Fail("{} not found on PATH or in /usr/sbin, /sbin (install {})", name,
              name == "mkfs.ext4" ? "e2fsprogs" : "util-linux / mount");
}

Result<void> run(std::vector<std::string> argv) {
  sys::Command cmd;
  cmd.argv = std::move(argv);
  cmd.stdout_to = sys::Output::kDiscard;
  cmd.timeout = std::chrono::seconds(60);
  auto r = sys::RunChecked(cmd);
  if (!r) return Unexpected(Wrap(r.error(), "{}", Join(cmd.argv, " ")));
  return {};
}

// The source of the last mount at exactly mount_point, or "" when none.
std::string mountedSource(const std::string& mount_point) {
  auto table = sys::ReadFile("/proc/self/mounts");
  if (!table) return "";
  std::string source;
  for (const auto& line : Split(*table, '\n')) {
    auto f = Fields(line);
    // The table writes a space in a path as \040, so fields are unescaped before use. The loop
    // runs on after a match because mounts can be stacked on one directory, and the later line is
    // the one in view.
    if (f.size() >= 2 && storage::internal::unescapeMount(f[1]) == mount_point) {
      source = storage::internal::unescapeMount(f[0]);
    }
  }
  return source;
}

// The kernel lists mount points with symlinks resolved, and mountedSource compares whole strings,
// so an unresolved path might never match. A path that cannot be resolved is returned as given.
std::string realPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

bool MountedWithin(const std::string& dir) {
  auto table = sys::ReadFile("/proc/self/mounts");
  if (!table) return true;  // cannot tell: assume the worst
  for (const auto& line : Split(*table, '\n')) {
    auto f = Fields(line);
    if (f.size() >= 2 &&
        storage::internal::pathWithin(storage::internal::unescapeMount(f[1]), dir)) {
      return true;
    }
  }
  return false;
}

void RemoveUnlessMounted(const std::string& dir, const char* owner) {
  if (MountedWithin(dir)) {
    std::fprintf(stderr, "%s: %s still holds a mount; left in place\n", owner, dir.c_str());
    return;
  }
  // With an error code, remove_all reports filesystem errors there instead of throwing them; the
  // LoopMount destructor calls this and must not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Result<std::unique_ptr<LoopMount>> LoopMount::Create(Options options) {
  if (::geteuid() != 0) {
    return Fail("loop-mount fixture needs root to mount filesystems (running as uid {})",
                ::geteuid());
  }
  if (::access("/dev/loop-control", F_OK) != 0) {
    return Fail("loop devices are unavailable: /dev/loop-control is missing "
                "(load the loop module or give the container loop devices)");
  }
  auto mkfs = findTool("mkfs.ext4");
  if (!mkfs) return Unexpected(mkfs.error());
  auto mount_bin = findTool("mount");
  if (!mount_bin) return Unexpected(mount_bin.error());
  auto umount_bin = findTool("umount");
  if (!umount_bin) return Unexpected(umount_bin.error());

  // From here on an early return runs the destructor. The constructor is private, which rules out
  // std::make_unique.
  std::unique_ptr<LoopMount> fs(new LoopMount());
  fs->mount_bin_ = *mount_bin;
  fs->umount_bin_ = *umount_bin;
  std::string tmpl = "/tmp/zavik-loop-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Unexpected(ErrnoError(errno, "mkdtemp " + tmpl));
  // mkdtemp has replaced the X's in tmpl with the name it made. dir_ is set only now, so when
  // mkdtemp fails the destructor finds it empty and removes nothing.
  fs->dir_ = realPath(tmpl);
  fs->image_ = fs->dir_ + "/image";
  if (options.mount_point.empty()) {
    fs->mount_point_ = fs->dir_ + "/mnt";
    if (::mkdir(fs->mount_point_.c_str(), 0750) != 0) {
      return Unexpected(ErrnoError(errno, "mkdir " + fs->mount_point_));
    }
  } else {
    fs->mount_point_ = realPath(options.mount_point);
  }
  fs->uuid_ = RandomUUID();

  int fd = ::open(fs->image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(ErrnoError(errno, "create " + fs->image_));
  // Extending the file this way writes no data, so a 64 MiB image takes up little disk space at
  // first.
  int rc = ::ftruncate(fd, static_cast<off_t>(options.size_bytes));
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(ErrnoError(err, "truncate " + fs->image_));
  // -F makes mkfs.ext4 accept a target that is not a block device, and -U gives the filesystem the
  // UUID that UUID() reports.
  if (auto r = run({*mkfs, "-q", "-F", "-U", fs->uuid_, fs->image_}); !r) {
    return Unexpected(r.error());
  }
  if (auto r = fs->Mount(); !r) return Unexpected(r.error());
  return fs;
}

LoopMount::~LoopMount() {
  if (Mounted()) {
    if (auto r = Unmount(); !r) {
      // Busy: detach it now; the kernel frees the loop device when the last
      // user is gone.
      (void)run({umount_bin_, "-l", mount_point_});
      device_.clear();
    }
  }
  // Only the fixture's own directory goes; a mount point passed in through Options lies outside it
  // and stays.
  if (!dir_.empty()) RemoveUnlessMounted(dir_, "LoopMount");
}

Result<void> LoopMount::Unmount() {
  if (!Mounted()) return {};
  if (auto r = run({umount_bin_, mount_point_}); !r) return r;
  // Reached only when umount succeeded. After a failure Mounted() stays true, so the destructor
  // tries again.
  device_.clear();
  return {};
}

Result<void> LoopMount::Mount() {
  if (Mounted()) return {};
  if (auto r = run({mount_bin_, "-o", "loop", image_, mount_point_}); !r) return r;
  // The mount program picks a free loop device itself, so its name has to be looked up afterwards.
  device_ = mountedSource(mount_point_);
  if (!HasPrefix(device_, "/dev/loop")) {
    // Copied because device_ is cleared before the message is built.
    std::string seen = device_;
    (void)run({umount_bin_, mount_point_});
    device_.clear();
    return Fail("mount of {} at {} did not show a loop device (found {})", image_, mount_point_,
                Quote(seen));
  }
  return {};
}

}  // namespace zavik::testing
