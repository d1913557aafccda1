#include <mutex>

#include "resources/resources.h"
#include "sys/file.h"

namespace zavik::resources {

Json ToJson(const Policy& p) {
  return ObjectWriter()
      .Add("configured", p.Configured)
      .AddOmitEmpty("cpu_cores", p.CPUCores)
      .Add("cpu_threads", p.CPUThreads)
      .Add("memory_bytes", p.MemoryBytes)
      .Add("storage_bytes", p.StorageBytes)
      .Add("max_concurrent_jobs", p.MaxConcurrentJobs)
      .Add("gpu_enabled", p.GPUEnabled)
      .AddOmitEmpty("gpu_indexes", p.GPUIndexes)
      .AddOmitEmpty("vram_limit_bytes", p.VRAMLimitBytes)
      .Take();
}

Result<void> FromJson(const Json& j, Policy& p) {
  return ObjectReader(j, "Policy")
      .Read("configured", p.Configured)
      .Read("cpu_cores", p.CPUCores)
      .Read("cpu_threads", p.CPUThreads)
      .Read("memory_bytes", p.MemoryBytes)
      .Read("storage_bytes", p.StorageBytes)
      .Read("max_concurrent_jobs", p.MaxConcurrentJobs)
      .Read("gpu_enabled", p.GPUEnabled)
      .Read("gpu_indexes", p.GPUIndexes)
      .Read("vram_limit_bytes", p.VRAMLimitBytes)
      .Done();
}

std::string Path(const std::string& dataDir) { return sys::JoinPath(dataDir, kFileName); }

Result<Policy> Load(const std::string& dataDir) {
  std::string path = Path(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return Policy{};
    return Unexpected(text.error());
  }
  Policy p;
  if (auto r = DecodeRecord(*text, p); !r) return Unexpected(Wrap(r.error(), "decode {}", path));
  return p;
}

Result<void> Save(const std::string& dataDir, const Policy& p) {
  // Every save goes through the same temporary file name; two saves at once
  // would write into and rename each other's temporary file.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto r = sys::MkdirAll(dataDir, sys::kDirMode); !r) return r;
  return sys::WriteFileAtomic(Path(dataDir), EncodeIndented(ToJson(p)), sys::kFileMode);
}

std::expected<void, NotAdopted> Adopt(const std::string& dataDir, const Policy& p,
                                      const PolicyCheck& check) {
  if (auto valid = check(p); !valid) {
    return std::unexpected(NotAdopted{.Rejected = true, .Cause = valid.error()});
  }
  if (auto saved = Save(dataDir, p); !saved) {
    return std::unexpected(NotAdopted{.Rejected = false, .Cause = saved.error()});
  }
  return {};
}

}  // namespace zavik::resources
