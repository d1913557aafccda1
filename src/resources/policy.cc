
/*
 * Turns a policy into JSON and back, and keeps it in one file under the data directory. A single
 * field table drives both directions, so a key cannot be written under one name and read under
 * another. Load reads and decodes the file, Save encodes and writes it, and Adopt runs the
 * caller's check before it hands the policy to Save.
 */
#include "resources/resources.h"
#include "base/strings.h"
#include "sys/file.h"

namespace zavik::resources {

// The order of entries is the order of keys in the stored file, which the tests compare as exact
// text.
constexpr RecordFields kPolicyFields{
    "Policy",
    Field{"configured", &Policy::Configured},
    Field{"cpu_cores", &Policy::CPUCores, FieldRule::kOmitEmpty},
    Field{"cpu_threads", &Policy::CPUThreads},
    Field{"memory_bytes", &Policy::MemoryBytes},
    Field{"storage_bytes", &Policy::StorageBytes},
    Field{"max_concurrent_jobs", &Policy::MaxConcurrentJobs},
    Field{"gpu_enabled", &Policy::GPUEnabled},
    Field{"gpu_indexes", &Policy::GPUIndexes, FieldRule::kOmitEmpty},
    Field{"vram_limit_bytes", &Policy::VRAMLimitBytes, FieldRule::kOmitEmpty},
};

Json ToJson(const Policy& p) { return kPolicyFields.Encode(p); }

std::string Describe(const Policy& p) {
  if (!p.Configured) return "not configured";
  std::string out = fmt::format("{} thread{}, {} memory, {} storage, at most {} job{}",
                                p.CPUThreads, p.CPUThreads == 1 ? "" : "s",
                                FormatBytes(p.MemoryBytes), FormatBytes(p.StorageBytes),
                                p.MaxConcurrentJobs, p.MaxConcurrentJobs == 1 ? "" : "s");
  if (p.GPUEnabled) {
    std::vector<std::string> gpus;
    for (int64_t i : p.GPUIndexes) gpus.push_back(std::to_string(i));
    // Validate refuses sharing without an index, but Load does not validate, so a stored policy
    // can still get here with an empty list.
    out += gpus.empty() ? ", GPUs shared" : ", GPUs " + Join(gpus, ",");
  }
  return out;
}

Result<void> FromJson(const Json& j, Policy& p) { return kPolicyFields.Decode(j, p); }

std::string Path(const std::string& dataDir) { return sys::JoinPath(dataDir, kFileName); }

Result<Policy> Load(const std::string& dataDir) {
  std::string path = Path(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
    // Just a missing file counts as the empty policy. Any other read error goes back to the
    // caller, so an unreadable policy is not taken for a node that was never configured.
    if (text.error().IsNotFound()) return Policy{};
    return Unexpected(text.error());
  }
  Policy p;
  // The path is added here because the decoder is given the text alone. On failure p is dropped,
  // so a half-filled policy does not get out.
  if (auto r = DecodeRecord(*text, p); !r) return Unexpected(Wrap(r.error(), "decode {}", path));
  return p;
}

Result<void> Save(const std::string& dataDir, const Policy& p) {
  // The directory has to exist before the file can be written into it; if it cannot be made, no
  // write is tried.
  if (auto r = sys::MkdirAll(dataDir, sys::kDirMode); !r) return r;
  return sys::WriteFileAtomic(Path(dataDir), EncodeIndented(ToJson(p)), sys::kFileMode);
}

std::expected<void, NotAdopted> Adopt(const std::string& dataDir, const Policy& p,
                                      const PolicyCheck& check) {
  if (auto valid = check(p); !valid) {
    return std::unexpected(NotAdopted{.Rejected = true, .Cause = valid.error()});
  }
  // The check has passed by now, so a failure here is one of storage, and Rejected tells the
  // caller which of the two happened.
  if (auto saved = Save(dataDir, p); !saved) {
    return std::unexpected(NotAdopted{.Rejected = false, .Cause = saved.error()});
  }
  return {};
}

}  // namespace zavik::resources
