// A task's record as a TES task.
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "tes/tes.h"

namespace zavik::tes {

namespace {

// A double, so that the divisions in resources keep their fraction: 1610612736 bytes come out as
// 1.5 and not 1.
constexpr double kGB = double(1ull << 30);

// A result's place among the job's published outputs: its path below the
// job directory, as the engine publishes it.
std::string publishedName(const std::string& path) {
  // "/work/sub/b.txt" gives "sub/b.txt" and "/data/c.txt" gives "zavik-mounts/data/c.txt". A path
  // that fails the check gives an empty name, which taskLog takes to mean that it has no URL to
  // build.
  auto rel = jobengine::CheckTaskPath(path, "output");
  return rel ? *rel : std::string();
}

Json executorLog(const jobengine::TaskStep& s, View view) {
  ObjectWriter w;
  if (s.StartedAt) w.Add("start_time", FormatRFC3339Nano(*s.StartedAt));
  if (s.FinishedAt) w.Add("end_time", FormatRFC3339Nano(*s.FinishedAt));
  // Written even when there is no exit code yet, unlike the times above; -1 stands for that.
  w.Add("exit_code", s.ExitCode.value_or(-1));
  if (view == View::kFull) {
    w.Add("stdout", s.StdoutTail);
    w.Add("stderr", s.StderrTail);
  }
  return w.Take();
}

Json taskLog(const jobengine::Metadata& m, View view, std::string_view executor) {
  // m.Task must be set. ToTask, the only caller, has returned by now for a record without one.
  const jobengine::Task& t = *m.Task;
  Json logs = Json::array();
  for (const auto& s : t.Steps) {
    // Steps that have not started are skipped rather than written as empty entries, so the list
    // can be shorter than the task's executors.
    if (s.StartedAt) logs.push_back(executorLog(s, view));
  }
  Json outputs = Json::array();
  for (const auto& r : t.Results) {
    std::string url = r.URL;
    if (url.empty() && !m.WorkspacePath.empty()) {
      if (auto name = publishedName(r.Path); !name.empty()) {
        url = "file://" + m.WorkspacePath + "/outputs/" + name;
      }
    }
    // A result is listed even when url is still empty, so the client at least sees its path and
    // size.
    outputs.push_back(ObjectWriter()
                          .Add("url", url)
                          .Add("path", r.Path)
                          .Add("size_bytes", std::to_string(r.SizeBytes))
                          .Take());
  }
  ObjectWriter w;
  w.Add("logs", logs);
  w.Add("metadata", ObjectWriter()
                        .Add("job_id", m.ID)
                        .Add("executor", std::string(executor))
                        .Take());
  if (m.StartedAt) w.Add("start_time", FormatRFC3339Nano(*m.StartedAt));
  if (m.FinishedAt) w.Add("end_time", FormatRFC3339Nano(*m.FinishedAt));
  w.Add("outputs", outputs);
  if (view == View::kFull && !m.Error.empty()) w.Add("system_logs", Json::array({m.Error}));
  return w.Take();
}

Json resources(const jobengine::Resources& r) {
  ObjectWriter w;
  w.Add("cpu_cores", r.Threads);
  w.Add("ram_gb", double(r.MemoryBytes) / kGB);
  w.Add("disk_gb", double(r.StorageBytes) / kGB);
  // Written as the string "true", the form ToSubmission reads, and left out when no GPU was
  // reserved.
  if (r.GPU) w.Add("backend_parameters", ObjectWriter().Add("gpu", "true").Take());
  return w.Take();
}

}  // namespace

Result<View> ParseView(std::string_view text) {
  // The match is exact: "basic" in lower case is an error, not BASIC.
  if (text.empty() || text == "MINIMAL") return View::kMinimal;
  if (text == "BASIC") return View::kBasic;
  if (text == "FULL") return View::kFull;
  return Fail("view must be MINIMAL, BASIC or FULL, not {}", Quote(text));
}

std::string StateOf(const jobengine::Metadata& m) {
  const std::string& s = m.Status;
  if (s == jobengine::kQueued) return kQueued;
  if (s == jobengine::kPreparing) return kInitializing;
  if (s == jobengine::kRunning) return kRunning;
  if (s == jobengine::kCompleted) return kComplete;
  if (s == jobengine::kCancelled) return kCanceled;
  if (s == jobengine::kRejected) return kSystemError;
  if (s == jobengine::kFailed) {
    // Comes before the search for "preempted", so a step's failure stays EXECUTOR_ERROR whatever
    // the error text says.
    if (m.Task && m.Task->FailedStep) return kExecutorError;
    if (m.Error.find("preempted") != std::string::npos) return kPreempted;
    return kSystemError;
  }
  return kUnknown;
}

std::chrono::nanoseconds SettleWait(const jobengine::Metadata& m, View view, Time now) {
  if (view == View::kMinimal || jobengine::IsTerminal(m.Status) || IsZero(m.CreatedAt)) {
    return std::chrono::nanoseconds(0);
  }
  // A creation time far off (a clock set back) waits no longer than kSettle.
  auto left = m.CreatedAt + kSettle - now;
  // 200 ms after creation 800 ms are left; after 60 s the difference is negative and becomes zero.
  // The template argument is spelled out because the bounds have different duration types.
  return std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), kSettle);
}

Json ToTask(const jobengine::Metadata& m, View view, std::string_view executor) {
  ObjectWriter w;
  w.Add("id", m.ID);
  w.Add("state", StateOf(m));
  // A record without a task gets only id and state in the larger views too.
  if (view == View::kMinimal || !m.Task) return w.Take();
  const jobengine::Task& t = *m.Task;
  w.AddOmitEmpty("name", t.Name);
  w.AddOmitEmpty("description", t.Description);
  Json inputs = Json::array();
  for (const auto& in : t.Inputs) {
    ObjectWriter i;
    i.Add("path", in.Path);
    // An inline input has no URL, so the key is left out instead of being written empty.
    i.AddOmitEmpty("url", in.URL);
    i.Add("type", in.Directory ? "DIRECTORY" : "FILE");
    inputs.push_back(i.Take());
  }
  w.Add("inputs", inputs);
  Json outputs = Json::array();
  for (const auto& o : t.Outputs) {
    ObjectWriter out;
    out.Add("path", o.Path);
    out.Add("url", o.URL);
    out.AddOmitEmpty("path_prefix", o.PathPrefix);
    out.Add("type", o.Directory ? "DIRECTORY" : "FILE");
    outputs.push_back(out.Take());
  }
  w.Add("outputs", outputs);
  w.Add("resources", resources(m.Resources));
  Json executors = Json::array();
  for (const auto& s : t.Steps) {
    ObjectWriter e;
    e.Add("image", s.Image);
    e.Add("command", s.Command);
    e.AddOmitEmpty("workdir", s.Workdir);
    e.AddOmitEmpty("stdin", s.Stdin);
    e.AddOmitEmpty("stdout", s.Stdout);
    e.AddOmitEmpty("stderr", s.Stderr);
    e.AddOmitEmpty("env", s.Env);
    e.Add("ignore_error", s.IgnoreError);
    executors.push_back(e.Take());
  }
  w.Add("executors", executors);
  w.Add("volumes", t.Volumes);
  w.Add("tags", t.Tags);
  // Ended counts as begun: a rejected task never started, but its log is where FULL shows the
  // error.
  const bool begun = m.StartedAt || jobengine::IsTerminal(m.Status);
  w.Add("logs", begun ? Json::array({taskLog(m, view, executor)}) : Json::array());
  w.Add("creation_time", FormatRFC3339Nano(m.CreatedAt));
  return w.Take();
}

}  // namespace zavik::tes
