// A task: a job of any tool of the node's catalog. It is one or more steps
// run in order in the same job directory, which every step's container sees
// at /work: each step an image of the catalog (pinned at submission by its
// SHA-256, checked again before it runs), an argument vector run without a
// shell, its environment, working directory and optional stdin, stdout and
// stderr files. Inputs are placed at container paths before the first step;
// outputs are collected after the last, published into the task's
// workspace project with their SHA-256 and optionally copied to a file://
// destination the administrator allows.
//
// A task is kept in its job's record under "task" (Metadata::Task); a fastp
// job has none and keeps its record as it always was. Everything a task's
// steps can write is in the job directory, so nothing the node decides by
// is read from there: each step's end is what the node saw of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zavik::jobengine {

struct ContainerInfo;

// The job directory as every step's container sees it.
inline constexpr char kWorkDir[] = "/work";
// The route word of a task whose steps each name their image.
inline constexpr char kAnyTool[] = "task";
// The node's log of a task (its steps' starts and ends, the placing of its
// inputs), in the job directory.
inline constexpr char kTaskLogFile[] = "zavik-task.log";
// Bounds of one task, so that its record stays far below the record limit.
inline constexpr size_t kMaxTaskSteps = 32;
inline constexpr size_t kMaxTaskInputs = 256;
inline constexpr size_t kMaxTaskOutputs = 256;
inline constexpr size_t kMaxTaskResults = 4096;
inline constexpr size_t kMaxCommandBytes = 128 << 10;  // one step's words together
inline constexpr size_t kMaxContentBytes = 1 << 20;    // one input's inline content
inline constexpr size_t kMaxTailBytes = 4096;          // a step's stdout or stderr kept

// One step as submitted, then as it ran.
struct TaskStep {
  std::string Image{};  // the name the client wrote
  std::string Tool{};   // the catalog entry it resolved to
  // The image pinned at submission.
  std::string ImagePath{};
  std::string ImageSHA256{};
  std::vector<std::string> Command{};
  std::string Workdir{};  // a container path; kWorkDir when not given
  std::map<std::string, std::string> Env{};
  // Container paths inside kWorkDir; empty: stdin from /dev/null, stdout
  // and stderr into the job directory's StepLogName files.
  std::string Stdin{};
  std::string Stdout{};
  std::string Stderr{};
  bool IgnoreError = false;
  // What the node saw of the step's run.
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  std::optional<int64_t> ExitCode{};
  std::string StdoutTail{};
  std::string StderrTail{};
};

// One input: exactly one of Upload (a part of the submission), Content
// (inline, written at submission and not kept here) or URL (file:// inside
// an allowed directory, or http(s) from a trusted origin, fetched before the
// first step).
struct TaskInput {
  std::string Path{};    // a container path (CheckTaskPath)
  std::string Upload{};  // the part's name
  bool Inline = false;
  std::string URL{};
  // A directory: a file:// URL's whole tree is copied, or, inside a shared
  // directory of the node (TaskPlaces::shared_directories), bound at Path
  // as it is, writable (Shared).
  bool Directory = false;
  bool Shared = false;
  // Once placed in the job directory (a directory's files together).
  std::optional<uint64_t> SizeBytes{};
  std::string SHA256{};
};

// One output to collect: a container path (CheckTaskPath), whose last
// component may hold the wildcards '*' and '?'. URL, when set, is a
// file:// destination inside an allowed directory: a directory when Path
// holds a wildcard (each match goes to URL/ its path less PathPrefix, else
// its name) or names a Directory (each file below it goes to URL/ its path
// below it).
struct TaskOutput {
  std::string Path{};
  std::string URL{};
  std::string PathPrefix{};
  bool Directory = false;
};

// One file collected after the run.
struct TaskResult {
  std::string Path{};  // its container path
  uint64_t SizeBytes = 0;
  std::string SHA256{};
  std::string URL{};  // where it was copied; empty when it was not
};

struct Task {
  std::string Name{};
  std::string Description{};
  std::map<std::string, std::string> Tags{};
  std::vector<TaskStep> Steps{};
  std::vector<TaskInput> Inputs{};
  std::vector<TaskOutput> Outputs{};
  // Container directories made empty before the first step, seen by every
  // step at the same path.
  std::vector<std::string> Volumes{};
  std::vector<TaskResult> Results{};
  // The step whose failure ended the task; unset when it completed or the
  // node ended it (its inputs, its outputs, a limit, a cancel).
  std::optional<int64_t> FailedStep{};
};

// Where a task's file:// inputs and outputs may be (absolute directories)
// and the origins ("https://host:port") its http(s) inputs may come from.
struct TaskPlaces {
  std::vector<std::string> allowed_directories;
  std::vector<std::string> trusted_origins;
  // Directories a task's DIRECTORY input may name to have it bound into
  // every step writable instead of copied (a workflow manager's shared job
  // store): each is trusted by the administrator with every task's writes.
  std::vector<std::string> shared_directories;
};

Json ToJson(const TaskStep& s);
Result<void> FromJson(const Json& j, TaskStep& s);
Json ToJson(const TaskInput& i);
Result<void> FromJson(const Json& j, TaskInput& i);
Json ToJson(const TaskOutput& o);
Result<void> FromJson(const Json& j, TaskOutput& o);
Json ToJson(const TaskResult& r);
Result<void> FromJson(const Json& j, TaskResult& r);
Json ToJson(const Task& t);
Result<void> FromJson(const Json& j, Task& t);

// A task as a client submits it, checked for its form (not yet against the
// catalog, the policy or the allowed places).
struct TaskSubmission {
  Task task{};
  // The inline content of each input, beside task.Inputs (empty for the
  // others).
  std::vector<std::string> contents{};
  // The reservation asked for; 0 where the client gave none.
  int64_t threads = 0;
  uint64_t memory_bytes = 0;
  uint64_t storage_bytes = 0;
  bool gpu = false;
  std::string workspace_id{};
  std::string project_id{};
};

// Reads the submission body:
//   {"name", "tags": {K: V}, "steps": [{"image", "command": [...],
//    "workdir", "env": {K: V}, "stdin", "stdout", "stderr",
//    "ignore_error"}], "inputs": [{"path", "upload" | "content" | "url"}],
//    "outputs": [{"path", "url"}], "resources": {"threads",
//    "memory_bytes", "storage_bytes", "gpu"}, "workspace_id", "project_id"}
// A step without "image" takes defaultImage (none when empty). Errors, all
// the request's fault (Refusal::kRequest), name what is wrong: a missing or
// empty command, too many steps/inputs/outputs, a path outside kWorkDir or
// not normal (CheckWorkPath), an input with not exactly one source, an
// upload named twice, two inputs at one path, a URL of another scheme, an
// environment name that is not a shell name, bounds passed.
Result<TaskSubmission> ParseTaskSubmission(const Json& body, std::string_view defaultImage);

// The path below the job directory of a container path inside kWorkDir:
// "/work/a/b" gives "a/b". Refused (the request's fault): a path not
// starting with "/work/", holding an empty, "." or ".." component or a NUL
// byte, longer than 1024 bytes or with a component over 255; a path whose
// first component is the node's (kTaskLogFile, the record, "usage.json",
// or any name starting "zavik-"). With wildcard, the last component may
// hold '*' and '?'; otherwise neither is taken as special.
Result<std::string> CheckWorkPath(std::string_view path, std::string_view what,
                                  bool wildcard = false);

// The directory of the job directory that holds the container directories
// outside kWorkDir, each bound at its place: "/data/x" is
// "zavik-mounts/data/x" below the job directory, and the job's
// "zavik-mounts/data" is bound at "/data".
inline constexpr char kMountsDir[] = "zavik-mounts";

// CheckWorkPath for any container path: inside kWorkDir as it says, else
// an absolute normal path whose first component is not a directory the
// image's system needs (proc, sys, dev, etc, usr, bin, sbin, lib*, boot,
// run, var, opt, work itself), which lies at kMountsDir/PATH below the job
// directory. "/work" itself is "" (the job directory).
Result<std::string> CheckTaskPath(std::string_view path, std::string_view what,
                                  bool wildcard = false);

// The container directories outside kWorkDir a task's paths reach, each
// one first component ("/data", "/tmp"), sorted: each is bound from
// kMountsDir/NAME of the job directory.
std::vector<std::string> TaskMounts(const Task& t);

// The file in the job directory a step's stdout or stderr goes to when it
// names none: "zavik-step-N.stdout", "zavik-step-N.stderr".
std::string StepLogName(size_t index, std::string_view stream);

// The absolute path a file:// URL names, percent-escapes decoded. Refused
// (the request's fault): a URL with a host, a query or a fragment, a bad
// escape, or a path holding a NUL byte.
Result<std::string> FileURLPath(std::string_view url);

// The most bytes a job's inputs may take together: half its storage
// reservation, at least 1 MiB.
uint64_t InputLimit(uint64_t storageBytes);


}  // namespace zavik::jobengine
