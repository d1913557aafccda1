#include <cmath>

#include "jobs/jobs.h"

namespace zavik::jobs {

namespace {
// Seconds are kept to the millisecond.
double millis(double seconds) { return std::round(seconds * 1000) / 1000; }
}  // namespace

Json ToJson(const Usage& u) {
  return ObjectWriter()
      .Add("peak_memory_bytes", u.PeakMemoryBytes)
      .Add("cpu_seconds", millis(u.CPUSeconds))
      .Add("wall_seconds", millis(u.WallSeconds))
      .Add("oom_kills", u.OOMKills)
      .Take();
}

Result<void> FromJson(const Json& j, Usage& u) {
  return ObjectReader(j, "Usage")
      .Read("peak_memory_bytes", u.PeakMemoryBytes)
      .Read("cpu_seconds", u.CPUSeconds)
      .Read("wall_seconds", u.WallSeconds)
      .Read("oom_kills", u.OOMKills)
      .Done();
}

Result<Usage> ReadUsage(const std::string& dataDir, const std::string& id, const sys::Env& env) {
  if (!ValidID(id)) return Fail("invalid job id");
  auto root = Root(dataDir, env);
  if (!root) return Unexpected(root.error());
  auto dir = sys::Directory::Open(*root, id);
  if (!dir) return Unexpected(dir.error());
  auto text = sys::ReadFile(*dir, kUsageFile, kMaxUsageBytes);
  if (!text) return Unexpected(text.error());
  const std::string path = dir->PathOf(kUsageFile);
  auto doc = ParseJson(*text);
  if (!doc) return Unexpected(Wrap(doc.error(), "read {}", path));
  Usage u;
  if (auto r = FromJson(*doc, u); !r) return Unexpected(Wrap(r.error(), "read {}", path));
  return u;
}

}  // namespace zavik::jobs
