/*
 * Reads the process's mount table line by line, drops mounts that are pseudo, not on a source
 * below /dev/ or not measurable, and folds repeated mounts of a device into one record. Source and
 * mount point are unescaped first, since measuring and matching against the selected path need
 * real paths. Nothing is kept between calls; table text and free space both come through the
 * caller's Env.
 */
#include "storage/mounts.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "base/strings.h"
#include "storage/internal.h"
#include "storage/storage.h"

namespace zavik::storage {

namespace {

constexpr char kMountTable[] = "/proc/self/mounts";
constexpr size_t kMaxMountLine = 65536;

// Pseudo and virtual filesystems, never a place for data.
constexpr std::array<std::string_view, 22> kPseudoTypes = {
    "autofs",     "binfmt_misc", "cgroup",     "cgroup2", "configfs", "debugfs",
    "devpts",     "devtmpfs",    "efivarfs",   "fusectl", "hugetlbfs", "mqueue",
    "nsfs",       "proc",        "pstore",     "ramfs",   "rpc_pipefs", "securityfs",
    "squashfs",   "sysfs",       "tmpfs",      "tracefs"};

bool isPseudo(std::string_view fstype) {
  return std::find(kPseudoTypes.begin(), kPseudoTypes.end(), fstype) != kPseudoTypes.end();
}

}  // namespace

namespace internal {

// Scans once from left to right and never rereads its own output. So \134040 becomes \040: the
// first four characters give a backslash, and the remaining 040 is copied as plain text.
std::string unescapeMount(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEscapes[] = {
      {"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool decoded = false;
    for (const auto& [escape, c] : kEscapes) {
      if (s.substr(i, escape.size()) == escape) {
        out.push_back(c);
        i += escape.size();
        decoded = true;
        break;
      }
    }
    if (!decoded) out.push_back(s[i++]);
  }
  return out;
}

}  // namespace internal

constexpr RecordFields kMountFields{
    "Mount",
    Field{"device", &Mount::Device},
    Field{"mount_point", &Mount::MountPoint},
    Field{"fs_type", &Mount::FSType},
    Field{"total_bytes", &Mount::TotalBytes},
    Field{"free_bytes", &Mount::FreeBytes},
    Field{"selected", &Mount::Selected},
};

Json ToJson(const Mount& m) { return kMountFields.Encode(m); }

Result<void> FromJson(const Json& j, Mount& m) { return kMountFields.Decode(j, m); }

Result<std::vector<Mount>> List(const std::string& selectedPath, const sys::Env& env) {
  std::string selected;
  if (auto resolved = Normalize(selectedPath)) selected = *resolved;
  auto table = env.proc.ReadFile(kMountTable);
  if (!table) return Unexpected(table.error());

  std::vector<Mount> mounts;
  std::map<std::string, size_t> bySource;
  std::string_view rest = *table;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. Without this check npos + 1 would wrap to 0 and the same
    // text would be read for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxMountLine) {
      return Fail("read {}: mount table line longer than {} bytes", kMountTable, kMaxMountLine);
    }
    auto fields = Fields(line);
    if (fields.size() < 3) continue;
    Mount m{.Device = internal::unescapeMount(fields[0]),
            .MountPoint = internal::unescapeMount(fields[1]),
            .FSType = fields[2]};
    if (isPseudo(m.FSType)) continue;
    if (!HasPrefix(m.Device, "/dev/")) continue;
    auto space = env.Space(m.MountPoint);
    // One mount that cannot be measured is skipped and does not fail the listing.
    if (!space || space->total_bytes == 0) continue;
    m.TotalBytes = space->total_bytes;
    m.FreeBytes = space->available_bytes;
    m.Selected = internal::pathWithin(selected, m.MountPoint);

    auto seen = bySource.find(m.Device);
    if (seen == bySource.end()) {
      bySource.emplace(m.Device, mounts.size());
      mounts.push_back(std::move(m));
      continue;
    }
    Mount& existing = mounts[seen->second];
    // A selected mount replaces whatever is held, even another selected one. Between unselected
    // mounts only a strictly shorter mount point replaces, so equal lengths keep the first.
    // Overwriting the slot in place keeps the indices in bySource right.
    if (m.Selected || (!existing.Selected && m.MountPoint.size() < existing.MountPoint.size())) {
      existing = std::move(m);
    }
  }
  // Sorting waits until the loop is done, because bySource refers to positions in mounts.
  std::sort(mounts.begin(), mounts.end(),
            [](const Mount& a, const Mount& b) { return a.Device < b.Device; });
  return mounts;
}

}  // namespace zavik::storage
