// Tasks: jobs that run any enabled tool of the node's catalog. What
// "jobs run" sends (the task JSON built from its options) and what
// "jobs show" prints of a task record. Nothing here reaches the daemon or
// the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zavik::ctl {

// Where a job's files lie inside its container: a relative path given for
// an input, an output, the working directory or a redirection is taken
// under it.
inline constexpr std::string_view kWorkDir = "/work";

// path when absolute, else kWorkDir + "/" + path.
std::string InWorkDir(std::string_view path);

// The last element of path, trailing slashes ignored: "/" for "/" and "."
// for "".
std::string BaseName(std::string path);

// One --input: a local file to upload, or a URL the node fetches itself.
struct TaskInput {
  std::string source;  // the local file as typed, or the URL
  bool url = false;
  std::string path;  // where the job finds it: absolute
};

// "FILE[:PATH]" as typed after --input. FILE is a URL when it begins with
// "file://", "http://" or "https://" (letter case aside); then the ":PATH"
// is looked for only after the URL's host, in what follows the first "/"
// after "//", so "https://host:8443/x" keeps its port. Otherwise a last ':'
// splits when what follows is not empty and does not begin with "//". So
// a local name or a URL path holding ':' needs its ":PATH" spelled out
// ("run:1.fq:r1.fq"). Without PATH the file is placed at /work/<its base
// name> (a URL's base name ignores its query and fragment). Errors name
// the text: an empty FILE or PATH, another scheme ("s3://..."), a file
// URL without an absolute path, a URL whose path names no file and no
// PATH given.
Result<TaskInput> ParseTaskInput(std::string_view text);

// The form field of the n-th uploaded (local) input, counted from 0 in the
// order given: "input-0", "input-1", ...
std::string UploadField(size_t n);

// What "jobs run" asks for. Paths are as typed; TaskJSON places them.
struct TaskRequest {
  std::string tool;                  // the image of the one step
  std::vector<std::string> command;  // its argv, not empty
  std::vector<TaskInput> inputs;
  std::vector<std::string> outputs;  // wildcards in the last component kept
  std::vector<std::pair<std::string, std::string>> env;
  std::string workdir, stdout_path, stdin_path;  // "" when not given
  std::optional<int64_t> threads;
  std::optional<uint64_t> memory_bytes, storage_bytes;
  std::string workspace, project;
};

// The task JSON for the daemon: one step ("image", "command", then
// "workdir", "env", "stdout", "stdin" when given, paths placed by
// InWorkDir), "inputs" in the order given (a local one with "upload" named
// by UploadField, a URL with "url"), "outputs", "resources" holding only
// what was given, "workspace_id" and "project_id".
Json TaskJSON(const TaskRequest& request);

// The word as a POSIX shell reads it back: unchanged when it holds only
// letters, digits and "@%+=:,./_-", else in single quotes ('' when empty).
std::string ShellQuote(std::string_view word);

// The steps and files of a task record (its "task" member) as text: one row
// per step (its index as "jobs logs --step" takes it, image, exit code,
// start and end, the command shell-quoted), then the declared outputs,
// then the files the task produced with their size and SHA-256. Values
// missing from the record show as "-"; sections with nothing in them are
// left out. Every value shown is made Printable.
std::string TaskSummary(const Json& task);

}  // namespace zavik::ctl
