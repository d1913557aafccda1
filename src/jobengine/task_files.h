// A task's files around its run, the same wherever its steps run: the
// inputs fetched before the first step (file:// from an allowed directory,
// http(s) from a trusted origin), each step's redirections, and the outputs
// collected after the last one and copied where the task asked.
//
// Everything below the job directory may have been written by the task, so
// it is reached without following a link: a link or a file that is not
// regular where the node expects a file fails the task, naming the path.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "containers/apptainer.h"
#include "jobengine/task.h"
#include "sys/clock.h"
#include "sys/file.h"

namespace zavik::jobengine {

// What an http(s) download gave.
struct FetchedFile {
  uint64_t bytes = 0;
  std::string sha256;
};
// Downloads url into a new file at destPath (made exclusively, never
// through a link), hashing it as it arrives, at most limit bytes; stop ends
// it early. The file is removed on error.
using FetchURL = std::function<Result<FetchedFile>(const std::string& url, uint64_t limit,
                                                   const std::string& destPath,
                                                   std::stop_token stop)>;

// How a runner reaches a task's files outside the node.
struct TaskFiles {
  TaskPlaces places;
  FetchURL fetch;  // none: http(s) inputs fail
};

// Places every input of t not yet placed (the file:// and http(s) ones) at
// its path in jobDir, hashed, within limit bytes for all of them, and
// records its size and digest in t. The allowed directory and the origin
// are checked again, since the configuration may have changed since the
// submission. Errors name the input.
Result<void> PlaceInputs(std::stop_token stop, const sys::Directory& jobDir, Task& t,
                         uint64_t limit, const TaskFiles& files);

// A container directory outside /work and where it is in the job
// directory.
struct Bind {
  std::string host;
  std::string container;
  bool read_only = false;
};
// Makes the job directory's places of the container directories outside
// /work (TaskMounts) and the task's volumes, nothing followed; the binds
// every step gets, with each shared directory input last (bound from its
// path as it resolves now, no link in it, inside its shared directory).
// When there are any, kMountsDir itself comes first, read-only at its
// place in /work: no step can replace what the next one's binds come from.
Result<std::vector<Bind>> PrepareMounts(const sys::Directory& jobDir, const Task& t,
                                        const TaskPlaces& places);

// Where step index's stdin, stdout and stderr are on the host: the
// directories on the way made (stdout, stderr) or opened (stdin) below
// jobDir without following a link, and with removeEarlier an earlier
// stdout or stderr removed (a batch script removes them itself).
struct StepFiles {
  std::string stdin_path;  // empty: /dev/null
  std::string stdout_path;
  std::string stderr_path;
};
Result<StepFiles> PrepareStepFiles(const sys::Directory& jobDir, const TaskStep& step,
                                   size_t index, bool removeEarlier = true);

// The Apptainer run of step on its files, with the task's binds; the
// control groups are the caller's to add.
containers::StepCommand StepCommandOf(const TaskStep& step, const sys::Directory& jobDir,
                                      const StepFiles& files, const std::vector<Bind>& binds,
                                      int threads, bool network);

// The bounded tails of what step index wrote to its stdout and stderr,
// into step (a file that cannot be read leaves its tail empty).
void ReadStepTails(const sys::Directory& jobDir, TaskStep& step, size_t index);

// Collects t's outputs into t.Results: each path must be a regular file
// below jobDir ("output /work/x is missing", "... is not a regular file");
// a path with a wildcard collects the regular files matching it (none is
// no error); at most kMaxTaskResults. Each is hashed (and its digest kept
// for publication) and, when its output names a file:// URL, copied there
// (under the allowed directory, replacing a file of that name; a wildcard
// output's URL is a directory that receives each file by its name).
Result<void> CollectOutputs(std::stop_token stop, const sys::Directory& jobDir, Task& t,
                            const TaskFiles& files);

// The node's lines about a task in its log (kTaskLogFile), each stamped
// with the time; a line that cannot be written is dropped.
class TaskLog {
 public:
  TaskLog(const sys::Directory& jobDir, std::string name, sys::Clock& clock)
      : dir_(jobDir), name_(std::move(name)), clock_(clock) {}
  template <class... Args>
  void Line(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void write(const std::string& line);
  const sys::Directory& dir_;
  const std::string name_;
  sys::Clock& clock_;
};

// The names below the job directory a task's publication holds: its inputs
// placed, and its results, its log and its steps' own stdout and stderr.
std::vector<std::string> PublishedInputs(const Task& t);
std::vector<std::string> PublishedOutputs(const Task& t);

}  // namespace zavik::jobengine
