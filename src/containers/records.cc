// The records file "container-images.json" and the records' JSON.
#include "containers/images.h"

#include <mutex>

#include "base/strings.h"
#include "containers/internal.h"
#include "sys/file.h"

namespace zavik::containers {

namespace {

std::string recordsPath(const std::string& dataDir) {
  return sys::JoinPath(dataDir, kRecordsFile);
}

}  // namespace

namespace internal {

// The local static is created on the first call, which the language makes thread-safe. There is
// one mutex for the process, shared by all data directories.
std::mutex& recordsMutex() {
  static std::mutex mu;
  return mu;
}

Result<void> saveRecords(const std::string& dataDir, const RecordMap& records) {
  if (auto r = sys::MkdirAll(dataDir); !r) return r;
  return sys::WriteFileAtomic(recordsPath(dataDir), EncodeIndented(EncodeValue(records)));
}

Result<void> putRecord(const std::string& dataDir, const ImageRecord& rec) {
  // Held from load to save: two pulls that both loaded the old map would otherwise each write it
  // back with only their own record added, and the later save would drop the earlier one.
  std::lock_guard lock(recordsMutex());
  auto records = LoadRecords(dataDir);
  if (!records) return Unexpected(records.error());
  (*records)[rec.ToolID] = rec;
  return saveRecords(dataDir, *records);
}

}  // namespace internal

// One table serves both encoding and decoding, so a changed key also changes what can be read from
// existing files. An empty version is left out of the JSON.
constexpr RecordFields kImageRecordFields{
    "ImageRecord",
    Field{"tool_id", &ImageRecord::ToolID},
    Field{"tool_name", &ImageRecord::ToolName},
    Field{"source", &ImageRecord::Source},
    Field{"version", &ImageRecord::Version, FieldRule::kOmitEmpty},
    Field{"path", &ImageRecord::Path},
    Field{"sha256", &ImageRecord::SHA256},
    Field{"size_bytes", &ImageRecord::SizeBytes},
    Field{"pulled_at", &ImageRecord::PulledAt},
    Field{"runtime", &ImageRecord::Runtime},
};

Json ToJson(const ImageRecord& r) { return kImageRecordFields.Encode(r); }

Result<void> FromJson(const Json& j, ImageRecord& r) { return kImageRecordFields.Decode(j, r); }

// The tool ID and the three flags are written even when false; the remaining fields disappear when
// empty, so a size of 0 is not shown.
constexpr RecordFields kStatusFields{
    "Status",
    Field{"tool_id", &Status::ToolID},
    Field{"pinned", &Status::Pinned},
    Field{"cached", &Status::Cached},
    Field{"verified", &Status::Verified},
    Field{"reason", &Status::Reason, FieldRule::kOmitEmpty},
    Field{"source", &Status::Source, FieldRule::kOmitEmpty},
    Field{"path", &Status::Path, FieldRule::kOmitEmpty},
    Field{"sha256", &Status::SHA256, FieldRule::kOmitEmpty},
    Field{"size_bytes", &Status::SizeBytes, FieldRule::kOmitEmpty},
};

Json ToJson(const Status& s) { return kStatusFields.Encode(s); }

Result<void> FromJson(const Json& j, Status& s) { return kStatusFields.Decode(j, s); }

// Compares IDs exactly and returns a copy of the first match, so a later duplicate is not reached.
Result<tools::Tool> FindTool(const tools::Manifest& manifest, const std::string& id) {
  for (const auto& t : manifest.Tools) {
    if (t.ID == id) return t;
  }
  return Fail("unknown tool {}", Quote(id));
}

Result<RecordMap> LoadRecords(const std::string& dataDir) {
  RecordMap records;
  const std::string path = recordsPath(dataDir);
  auto text = sys::ReadFile(path);
  if (!text) {
    // No file yet means no records, which lets putRecord create the first one. Other read errors
    // are returned, so they are not mistaken for an empty map.
    if (text.error().IsNotFound()) return records;
    return Unexpected(text.error());
  }
  auto doc = ParseJson(*text);
  if (!doc) return Unexpected(Wrap(doc.error(), "decode {}", path));
  if (auto r = DecodeValue(*doc, records, "RecordMap"); !r) {
    return Unexpected(Wrap(r.error(), "decode {}", path));
  }
  return records;
}

}  // namespace zavik::containers
