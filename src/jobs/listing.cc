/*
 * Turns the directories of the jobs storage into Job entries, for the whole listing or a single
 * job. Both paths inspect a name without following links, open the directory relative to the
 * already opened root, then read its record and copy the usable fields into the entry. A bad
 * record becomes text in the entry instead of failing the call, and a separate step logs those
 * texts. The only state kept between calls is that step's memory of what it has logged.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "sys/file.h"
#include "sys/link.h"

namespace zavik::jobs {

namespace {


// Leaves out unchanged when the key is missing or holds another type, so one odd field does not
// spoil the rest.
void copyString(const Json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it != record.end() && it->is_string()) out = it->get<std::string>();
}

// A JSON number cut toward zero; nothing for other values.
std::optional<int64_t> wholeNumber(const Json& v) {
  // is_number_integer also holds for unsigned values, so those are excluded here and capped below:
  // 18446744073709551615 becomes 9223372036854775807.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Beyond the range of int64 the conversion is undefined: saturate.
    constexpr double kTwo63 = 9223372036854775808.0;
    double d = std::trunc(v.get<double>());
    // The bounds differ on purpose: 2^63 does not fit in int64 but -2^63 does. In range, 7.9 gives
    // 7 and -7.9 gives -7.
    if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The value under key parsed as RFC 3339; nothing when missing or not a time.
std::optional<OffsetTime> timeAt(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  auto t = ParseRFC3339Offset(it->get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

void enrich(Job& job, RecordRead read) {
  if (read.error) job.RecordError = read.error->message();
  std::optional<Json>& record = read.record;
  if (!record) return;
  const Json& m = *record;
  copyString(m, "status", job.Status);
  copyString(m, "tool", job.Tool);
  copyString(m, "workspace_id", job.WorkspaceID);
  copyString(m, "project_id", job.ProjectID);
  if (auto t = timeAt(m, "created_at")) job.CreatedAt = *t;
  // Read first so that "resources" can override it: {"threads": 4, "resources": {"threads": 8}}
  // gives 8, but with the string "8" inside resources the 4 stays.
  if (auto it = m.find("threads"); it != m.end()) {
    if (auto n = wholeNumber(*it)) job.Threads = *n;
  }
  if (auto res = m.find("resources"); res != m.end() && res->is_object()) {
    if (auto it = res->find("threads"); it != res->end()) {
      if (auto n = wholeNumber(*it)) job.Threads = *n;
    }
  }
  // Also reached when "created_at" is present but does not parse, or is itself the zero time.
  if (IsZero(job.CreatedAt)) {
    if (auto t = timeAt(m, "started_at")) job.CreatedAt = *t;
  }
  // Must come last, because m refers to the object being moved from.
  job.Metadata = std::move(*record);
}

// The time a job sorts by.
Time sortTime(const Job& j) { return IsZero(j.CreatedAt) ? j.ModTime : j.CreatedAt.utc; }

}  // namespace

// Has three outcomes: both members empty for no record, only error set for one that cannot be
// used, only record set for a JSON object. Callers rely on the record being an object when they
// look up keys.
RecordRead ReadRecord(const sys::Directory& jobDir) {
  const std::string path = jobDir.PathOf(kRecordFile);
  auto text = sys::ReadFile(jobDir, kRecordFile, kMaxRecordBytes);
  if (!text) {
    if (text.error().IsNotFound()) return {};
    return {std::nullopt, text.error()};
  }
  auto doc = ParseJson(*text);
  if (!doc) return {std::nullopt, Wrap(doc.error(), "decode {}", path)};
  if (!doc->is_object()) {
    return {std::nullopt, Wrap(TypeError(*doc, "", "object").error(), "decode {}", path)};
  }
  return {std::move(*doc), std::nullopt};
}

void LogUnreadableRecords(const std::vector<Job>& list) {
  // Bounded: a storage with endless broken entries cannot grow the daemon.
  constexpr size_t kMaxRemembered = 10000;
  static std::mutex mu;  // guards logged and full
  static std::set<std::pair<std::string, std::string>> logged;
  static bool full = false;
  for (const auto& job : list) {
    if (job.RecordError.empty()) continue;
    {
      // The lock covers the bookkeeping and ends before the per-entry message is written. The
      // final message is written under it, so it appears once even with concurrent callers.
      std::lock_guard lock(mu);
      if (full) return;
      if (logged.size() == kMaxRemembered) {
        full = true;
        Logf("jobs: more than {} unreadable job records; no more are logged", kMaxRemembered);
        return;
      }
      // The pair is the key, so a job whose reason changes is logged again, while the same reason
      // coming back is not.
      if (!logged.emplace(job.Path, job.RecordError).second) continue;
    }
    Logf("jobs: listing {} without its record: {}", Quote(job.ID), job.RecordError);
  }
}

Result<std::vector<Job>> List(const std::string& dataDir, const sys::Env& env) {
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto rootDir = sys::Directory::Open(*root);
  if (!rootDir) return Unexpected(rootDir.error());
  auto names = sys::ReadDirNames(*rootDir);
  if (!names) return Unexpected(names.error());
  std::sort(names->begin(), names->end());

  std::vector<Job> jobs;
  for (const auto& name : *names) {
    if (name.starts_with(kPartialPrefix) || name == kNodeDir) continue;
    Job job;
    job.ID = name;
    job.Path = sys::JoinPath(*root, name);
    auto info = sys::Lstat(*rootDir, name);
    // Entries can disappear between reading the names and this call; one that cannot be examined
    // is left out and the listing goes on.
    if (!info) continue;
    job.ModTime = info->ModifiedAt;
    // Must precede the directory test: Lstat describes the link itself, which is not a directory
    // and would be dropped there.
    if (info->IsSymlink()) {
      job.RecordError = sys::SymlinkError(job.Path).message() + "; not followed";
      jobs.push_back(std::move(job));
      continue;
    }
    if (!info->IsDir()) continue;
    auto dir = rootDir->Sub(name);
    if (!dir) {
      if (dir.error().IsNotFound()) continue;  // removed meanwhile
      job.RecordError = dir.error().message();
    } else {
      enrich(job, ReadRecord(*dir));
    }
    jobs.push_back(std::move(job));
  }
  // Compares instants, not written times: a job without a creation time modified at 12:00Z comes
  // before one created at 13:00+02:00, which is 11:00Z. Being stable, the sort keeps equal times
  // in the name order set above.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const Job& a, const Job& b) { return sortTime(a) > sortTime(b); });
  return jobs;
}

Result<Job> Get(const std::string& dataDir, const std::string& id, const sys::Env& env) {
  // Checked before the id is joined to a path, so a value such as ".." cannot lead out of the jobs
  // root.
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto rootDir = sys::Directory::Open(*root);
  if (!rootDir) return Unexpected(rootDir.error());

  Job job;
  job.ID = id;
  job.Path = sys::JoinPath(*root, id);
  if (id == kNodeDir) return Unexpected(ErrnoError(ENOENT, "lstat " + job.Path));
  auto info = sys::Lstat(*rootDir, id);
  if (!info) return Unexpected(info.error());
  if (info->IsSymlink()) return Unexpected(sys::SymlinkError(job.Path));
  if (!info->IsDir()) return Fail("job is not a directory");
  job.ModTime = info->ModifiedAt;
  // The directory may have changed since Lstat, so opening it can still fail, and that error ends
  // the call.
  auto dir = rootDir->Sub(id);
  if (!dir) return Unexpected(dir.error());

  auto names = sys::ReadDirNames(*dir);
  if (!names) return Unexpected(names.error());
  for (const auto& name : *names) {
    auto file = sys::Lstat(*dir, name);
    // Subdirectories are left out, and so is a file that vanished after the names were read. The
    // record file itself is listed like the others.
    if (!file || file->IsDir()) continue;
    job.Files.push_back(File{name, file->SizeBytes, file->ModifiedAt});
  }
  std::sort(job.Files.begin(), job.Files.end(),
            [](const File& a, const File& b) { return a.Name < b.Name; });
  // An unreadable record does not fail the call; the job is returned with its files and
  // RecordError set.
  enrich(job, ReadRecord(*dir));
  return job;
}

}  // namespace zavik::jobs
