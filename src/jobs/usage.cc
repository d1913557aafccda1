/*
 * Converts a job's resource usage to and from JSON and reads it from the usage file in the job's
 * directory. One field table serves both directions, so keys and members stay paired.
 */
#include <cmath>

#include "jobs/jobs.h"

namespace zavik::jobs {

namespace {
// Seconds are kept to the millisecond.
double millis(double seconds) { return std::round(seconds * 1000) / 1000; }
}  // namespace

constexpr RecordFields kUsageFields{
    "Usage",
    Field{"peak_memory_bytes", &Usage::PeakMemoryBytes},
    Field{"cpu_seconds", &Usage::CPUSeconds},
    Field{"wall_seconds", &Usage::WallSeconds},
    Field{"oom_kills", &Usage::OOMKills},
};

Json ToJson(const Usage& u) {
  // Seconds are written rounded to the millisecond and read as they stand.
  Usage written = u;
  // 1.23456 seconds becomes 1235 thousandths, written as 1.235. Only the copy is rounded.
  written.CPUSeconds = millis(u.CPUSeconds);
  written.WallSeconds = millis(u.WallSeconds);
  return kUsageFields.Encode(written);
}

Result<void> FromJson(const Json& j, Usage& u) { return kUsageFields.Decode(j, u); }

Result<Usage> ReadUsage(const std::string& dataDir, const std::string& id, const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = OpenJob(*root, id);
  if (!dir) return Unexpected(dir.error());
  // The size limit bounds how much of a file from the job's directory is accepted.
  auto text = sys::ReadFile(*dir, kUsageFile, kMaxUsageBytes);
  if (!text) return Unexpected(text.error());
  const std::string path = dir->PathOf(kUsageFile);
  auto doc = ParseJson(*text);
  // Parse and decode errors get the path added here.
  if (!doc) return Unexpected(Wrap(doc.error(), "read {}", path));
  Usage u;
  if (auto r = FromJson(*doc, u); !r) return Unexpected(Wrap(r.error(), "read {}", path));
  return u;
}

}  // namespace zavik::jobs
