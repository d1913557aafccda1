// The job record "zavik-job.json": the whole state of one job, kept in the
// job's own directory under the "jobs" storage role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "jobs/status.h"
#include "jobengine/task.h"

namespace zavik::jobengine {

inline constexpr char kRecordFile[] = "zavik-job.json";
inline constexpr char kManagedKind[] = "managed";

// The job statuses (jobs/status.h). The last four are terminal.
using jobs::kCancelled;
using jobs::kCompleted;
using jobs::kFailed;
using jobs::kPreparing;
using jobs::kQueued;
using jobs::kRejected;
using jobs::kRunning;

bool IsTerminal(const std::string& status);

// The reservation a job holds while it runs.
struct Resources {
  int64_t Threads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;
  bool GPU = false;
};

// The reservation in one line for the log: "2 threads, 2 GiB memory, 4 GiB
// storage", then ", GPU" when it asks for one.
std::string Describe(const Resources& r);

// The image pinned at submission.
struct ContainerInfo {
  std::string Runtime{};
  std::string Path{};
  std::string SHA256{};
  std::string Source{};
};

struct Metadata {
  int64_t SchemaVersion = 0;
  std::string Kind{};
  std::string ID{};
  std::string Tool{};
  std::string Status{};
  jobengine::Resources Resources{};
  ContainerInfo Container{};
  std::string WorkspaceID{};
  std::string ProjectID{};
  std::string WorkspacePath{};
  std::string OriginalInput{};
  std::string InputFile{};
  std::string OutputFile{};
  std::string JSONReport{};
  std::string HTMLReport{};
  std::string LogFile{};
  Time CreatedAt = kZeroTime;
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  std::optional<int64_t> ExitCode{};
  std::string Error{};
  // A task's steps, inputs and outputs (task.h); none for a fastp job.
  std::optional<jobengine::Task> Task{};
};

Json ToJson(const Resources& r);
Result<void> FromJson(const Json& j, Resources& r);
Json ToJson(const ContainerInfo& c);
Result<void> FromJson(const Json& j, ContainerInfo& c);
Json ToJson(const Metadata& m);
Result<void> FromJson(const Json& j, Metadata& m);

}  // namespace zavik::jobengine
