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

std::mutex& recordsMutex() {
  static std::mutex mu;
  return mu;
}

Result<void> saveRecords(const std::string& dataDir, const RecordMap& records) {
  if (auto r = sys::MkdirAll(dataDir); !r) return r;
  return sys::WriteFileAtomic(recordsPath(dataDir), EncodeIndented(EncodeValue(records)));
}

Result<void> putRecord(const std::string& dataDir, const ImageRecord& rec) {
  std::lock_guard lock(recordsMutex());
  auto records = LoadRecords(dataDir);
  if (!records) return Unexpected(records.error());
  (*records)[rec.ToolID] = rec;
  return saveRecords(dataDir, *records);
}

}  // namespace internal

Json ToJson(const ImageRecord& r) {
  return ObjectWriter()
      .Add("tool_id", r.ToolID)
      .Add("tool_name", r.ToolName)
      .Add("source", r.Source)
      .AddOmitEmpty("version", r.Version)
      .Add("path", r.Path)
      .Add("sha256", r.SHA256)
      .Add("size_bytes", r.SizeBytes)
      .Add("pulled_at", r.PulledAt)
      .Add("runtime", r.Runtime)
      .Take();
}

Result<void> FromJson(const Json& j, ImageRecord& r) {
  return ObjectReader(j, "ImageRecord")
      .Read("tool_id", r.ToolID)
      .Read("tool_name", r.ToolName)
      .Read("source", r.Source)
      .Read("version", r.Version)
      .Read("path", r.Path)
      .Read("sha256", r.SHA256)
      .Read("size_bytes", r.SizeBytes)
      .Read("pulled_at", r.PulledAt)
      .Read("runtime", r.Runtime)
      .Done();
}

Json ToJson(const Status& s) {
  return ObjectWriter()
      .Add("tool_id", s.ToolID)
      .Add("pinned", s.Pinned)
      .Add("cached", s.Cached)
      .Add("verified", s.Verified)
      .AddOmitEmpty("reason", s.Reason)
      .AddOmitEmpty("source", s.Source)
      .AddOmitEmpty("path", s.Path)
      .AddOmitEmpty("sha256", s.SHA256)
      .AddOmitEmpty("size_bytes", s.SizeBytes)
      .Take();
}

Result<void> FromJson(const Json& j, Status& s) {
  return ObjectReader(j, "Status")
      .Read("tool_id", s.ToolID)
      .Read("pinned", s.Pinned)
      .Read("cached", s.Cached)
      .Read("verified", s.Verified)
      .Read("reason", s.Reason)
      .Read("source", s.Source)
      .Read("path", s.Path)
      .Read("sha256", s.SHA256)
      .Read("size_bytes", s.SizeBytes)
      .Done();
}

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
