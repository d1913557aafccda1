/*
 * Imitates a mountable filesystem with sibling directories inside one temporary directory.
 * Unmounting and mounting are renames between them, and a scripted findmnt answers from the
 * mounted flag that those calls flip.
 */
#include "testing/volume.h"

#include <sys/stat.h>

#include <cstdio>
#include <random>

#include <fmt/format.h>


namespace zavik::testing {

namespace {
constexpr char kSystemDisk[] = "/dev/fake-root ext4 0b3c9c1e-5d2a-4e8f-9a41-5f0c2d7e6b13\n";
}  // namespace

std::string RandomUUID() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& c : b) c = static_cast<unsigned char>(rd());
  // Version 4 goes in the high half of byte 6 and the variant bits 10 at the top of byte 8: 0xff
  // becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// hidden_ is only a name here; the rename in Unmount brings it into being.
FakeVolume::FakeVolume()
    : mount_point_(dir_.Sub("mnt")), hidden_(dir_.Sub("unmounted")), uuid_(RandomUUID()) {
  if (::mkdir(mount_point_.c_str(), 0750) != 0) {
    std::perror(("FakeVolume: mkdir " + mount_point_).c_str());
  }
  programs_.programs["findmnt"] = Findmnt();
  programs_.passthrough = &sys::SystemProcesses();
}

FakeProcessRunner::Program FakeVolume::Findmnt() const {
  // The flag is read at each call, so one runner follows later mounts; it holds this, so the
  // volume must outlive it.
  return [this](const sys::Command&, std::stop_token) -> Result<sys::ProcessResult> {
    if (!mounted_) return FakeProcessRunner::Printed(kSystemDisk);
    return FakeProcessRunner::Printed("/dev/fake0 ext4 " + uuid_ + "\n");
  };
}

Result<void> FakeVolume::Unmount() {
  if (!mounted_) return {};
  if (::rename(mount_point_.c_str(), hidden_.c_str()) != 0) {
    return Unexpected(ErrnoError(errno, "rename " + mount_point_));
  }
  if (::mkdir(mount_point_.c_str(), 0750) != 0) {
    return Unexpected(ErrnoError(errno, "mkdir " + mount_point_));
  }
  mounted_ = false;
  return {};
}

Result<void> FakeVolume::Mount() {
  if (mounted_) return {};
  // What was written on the bare mount point would be hidden by a mount;
  // here it is put aside beside it.
  std::string shadowed = dir_.Sub("shadowed");
  if (::rename(mount_point_.c_str(), shadowed.c_str()) != 0) {
    return Unexpected(ErrnoError(errno, "rename " + mount_point_));
  }
  // The contents can take this name back only because the bare directory has just been moved off
  // it.
  if (::rename(hidden_.c_str(), mount_point_.c_str()) != 0) {
    return Unexpected(ErrnoError(errno, "rename " + hidden_));
  }
  mounted_ = true;
  return {};
}

}  // namespace zavik::testing
