/*
 * Turns job records into JSON and back, and answers two small questions about them: whether a
 * status is final and how a reservation reads in a log line. Each record type has one constexpr
 * table pairing JSON keys with members, and its ToJson and FromJson both go through that table, so
 * the keys written and the keys read cannot drift apart.
 */
#include "jobengine/metadata.h"

#include "base/strings.h"

namespace zavik::jobengine {

// Any other text, an unknown status included, counts as not ended.
bool IsTerminal(const std::string& status) {
  return status == kCompleted || status == kFailed || status == kCancelled || status == kRejected;
}

// Only a count of exactly 1 takes the singular: 1 gives "1 thread", while 0 gives "0 threads".
std::string Describe(const Resources& r) {
  return fmt::format("{} thread{}, {} memory, {} storage{}", r.Threads, r.Threads == 1 ? "" : "s",
                     FormatBytes(r.MemoryBytes), FormatBytes(r.StorageBytes),
                     r.GPU ? ", GPU" : "");
}

constexpr RecordFields kResourcesFields{
    "Resources",
    Field{"threads", &Resources::Threads},
    Field{"memory_bytes", &Resources::MemoryBytes},
    Field{"storage_bytes", &Resources::StorageBytes},
    Field{"gpu", &Resources::GPU},
};

Json ToJson(const Resources& r) { return kResourcesFields.Encode(r); }

Result<void> FromJson(const Json& j, Resources& r) { return kResourcesFields.Decode(j, r); }

constexpr RecordFields kContainerInfoFields{
    "ContainerInfo",
    Field{"runtime", &ContainerInfo::Runtime},
    Field{"path", &ContainerInfo::Path},
    Field{"sha256", &ContainerInfo::SHA256},
    Field{"source", &ContainerInfo::Source},
};

Json ToJson(const ContainerInfo& c) { return kContainerInfoFields.Encode(c); }

Result<void> FromJson(const Json& j, ContainerInfo& c) { return kContainerInfoFields.Decode(j, c); }

// These keys are the format of records already on disk, so renaming one changes what is read from
// old files as well as what is written. Optional members carry kIfSet, which keeps an exit code of
// 0 distinct from no exit code at all.
constexpr RecordFields kMetadataFields{
    "Metadata",
    Field{"schema_version", &Metadata::SchemaVersion},
    Field{"kind", &Metadata::Kind},
    Field{"id", &Metadata::ID},
    Field{"tool", &Metadata::Tool},
    Field{"status", &Metadata::Status},
    Field{"resources", &Metadata::Resources},
    Field{"container", &Metadata::Container},
    Field{"workspace_id", &Metadata::WorkspaceID, FieldRule::kOmitEmpty},
    Field{"project_id", &Metadata::ProjectID, FieldRule::kOmitEmpty},
    Field{"workspace_path", &Metadata::WorkspacePath, FieldRule::kOmitEmpty},
    Field{"original_input", &Metadata::OriginalInput, FieldRule::kOmitEmpty},
    Field{"input_file", &Metadata::InputFile, FieldRule::kOmitEmpty},
    Field{"output_file", &Metadata::OutputFile, FieldRule::kOmitEmpty},
    Field{"json_report", &Metadata::JSONReport, FieldRule::kOmitEmpty},
    Field{"html_report", &Metadata::HTMLReport, FieldRule::kOmitEmpty},
    Field{"log_file", &Metadata::LogFile, FieldRule::kOmitEmpty},
    Field{"created_at", &Metadata::CreatedAt},
    Field{"started_at", &Metadata::StartedAt, FieldRule::kIfSet},
    Field{"finished_at", &Metadata::FinishedAt, FieldRule::kIfSet},
    Field{"exit_code", &Metadata::ExitCode, FieldRule::kIfSet},
    Field{"error", &Metadata::Error, FieldRule::kOmitEmpty},
    Field{"task", &Metadata::Task, FieldRule::kIfSet},
};

Json ToJson(const Metadata& m) { return kMetadataFields.Encode(m); }

Result<void> FromJson(const Json& j, Metadata& m) { return kMetadataFields.Decode(j, m); }

}  // namespace zavik::jobengine
