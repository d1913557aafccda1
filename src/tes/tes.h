// The node's tasks as a GA4GH Task Execution Service (TES 1.1) sees them:
// a TES task read into the node's task submission, and a task's record
// written back as a TES task, with its state, views, list filters and pages.
// Nothing here touches the engine or the disk: the routes (api/tes_routes.cc)
// read the records and submit; everything is safe to call from any thread.
//
// How a TES task maps onto a task (jobengine/task.h):
//   executors          the steps, in order: image (any name of the catalog,
//                      aliases included), command, workdir (/work when
//                      absent), env, stdin, stdout, stderr, ignore_error
//   inputs             content inline; a file:// URL or a bare absolute path
//                      ("/x" reads file:///x); http(s) URLs as they are;
//                      type FILE or DIRECTORY
//   outputs            path, url (file:// only), path_prefix, type
//   resources          cpu_cores threads, ram_gb and disk_gb at 2^30 bytes a
//                      GB; preemptible and zones are ignored;
//                      backend_parameters: kBackendParameters
//   tags, name, description, volumes as they are; the tags kWorkspaceTag and
//   kProjectTag name the task's workspace and project (else the node's
//   default, "local"/"default").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "jobengine/metadata.h"
#include "jobengine/task.h"
#include "jobengine/task_index.h"

namespace zavik::tes {

// Where the routes live.
inline constexpr char kBasePath[] = "/ga4gh/tes/v1";
// The tags that place a task in a workspace project.
inline constexpr char kWorkspaceTag[] = "zavik_workspace";
inline constexpr char kProjectTag[] = "zavik_project";
// The backend_parameters keys the node understands (compared without
// regard to case): "gpu" ("true" or "false") reserves a GPU.
inline constexpr std::string_view kBackendParameters[] = {"gpu"};
// Pages of ListTasks.
inline constexpr int64_t kDefaultPageSize = 256;
inline constexpr int64_t kMaxPageSize = 2047;

// The TES states a record can be in.
inline constexpr char kQueued[] = "QUEUED";
inline constexpr char kInitializing[] = "INITIALIZING";
inline constexpr char kRunning[] = "RUNNING";
inline constexpr char kComplete[] = "COMPLETE";
inline constexpr char kExecutorError[] = "EXECUTOR_ERROR";
inline constexpr char kSystemError[] = "SYSTEM_ERROR";
inline constexpr char kCanceled[] = "CANCELED";
inline constexpr char kPreempted[] = "PREEMPTED";
inline constexpr char kUnknown[] = "UNKNOWN";

// ---- A TES task into a submission -----------------------------------------

// A TES task as the node reads it.
struct Translation {
  // The node's task submission (jobengine::ParseTaskSubmission's body).
  Json submission;
  // What was dropped on the way, one line each, for the daemon's log: the
  // backend_parameters keys the node does not understand.
  std::vector<std::string> warnings;
  // Why the node refuses a task the schema allows (an input URL of a
  // scheme it cannot read, an output URL that is not file://, a bad "gpu"
  // value); empty when it has no objection. Such a task is
  // recorded as rejected, so the client still finds it.
  std::string refusal;
};

// Reads task, a TES task document. Errors are the document's faults the
// client must correct (answered 400): not an object; no executors, or an
// executor without image or command; an input without path, or without
// either url or content; an output without path or url; a type other than
// FILE and DIRECTORY; a field of the wrong JSON type; a negative or
// non-finite resource figure; a backend parameter the node does not
// understand while backend_parameters_strict is true (the client asked for
// the task to be refused then, so it is not created). Read-only fields (id,
// state, logs, creation_time) are ignored.
Result<Translation> ToSubmission(const Json& task);

// The submission the node records when it refuses a task whose
// translation holds submission: name, description, tags, volumes, steps,
// inputs, outputs, the reservation and the workspace project as far as
// they can be read, checked for nothing.
jobengine::TaskSubmission RefusedSubmission(const Json& submission);

// ---- A record into a TES task ---------------------------------------------

enum class View { kMinimal, kBasic, kFull };

// "MINIMAL", "BASIC" or "FULL"; empty gives kMinimal. Errors name the value.
Result<View> ParseView(std::string_view text);

// The TES state of a job record: queued QUEUED, preparing INITIALIZING,
// running RUNNING, completed COMPLETE; failed EXECUTOR_ERROR when a step's
// failure ended it (FailedStep), PREEMPTED when Slurm preempted it (its
// error says "preempted"), else SYSTEM_ERROR; rejected SYSTEM_ERROR;
// cancelled CANCELED; anything else UNKNOWN.
std::string StateOf(const jobengine::Metadata& m);

// The record of a task (m.Task set) as a TES task in view:
//   MINIMAL  id, state
//   BASIC    also name, description, inputs (path, url, type; their content
//            is not kept), outputs, resources, executors, volumes, tags,
//            creation_time and one task log once the job started or ended:
//            start_time, end_time, one executor log per step that started
//            (start_time, end_time, exit_code, -1 until its end is known),
//            the collected outputs (url: where the file was copied, else
//            file:// + the job's workspace path + "/outputs/" + its path
//            below the job directory (jobengine::CheckTaskPath: "/work/a"
//            is "a", "/data/a" "zavik-mounts/data/a"); path; size_bytes as
//            a string) and
//            metadata {"job_id", "executor"}
//   FULL     also each executor log's stdout and stderr (their last 4 KiB)
//            and system_logs (the record's error, when it has one)
// executor names where the node runs jobs ("local" or "slurm").
Json ToTask(const jobengine::Metadata& m, View view, std::string_view executor);

// How long after a task's creation a read of it may wait for its end.
inline constexpr std::chrono::milliseconds kSettle{1000};

// How long GetTask may wait, from now, before it answers with m: while a
// task created less than kSettle ago is under way, a read in a view that
// carries its logs (BASIC, FULL) waits until it ends or kSettle after its
// creation, so that a client reading a short task right after creating it
// sees how each executor ended rather than a moment of its start. Zero for
// MINIMAL (the view of clients that poll the state), for a task that
// ended, for a record without a creation time and once kSettle has passed.
std::chrono::nanoseconds SettleWait(const jobengine::Metadata& m, View view, Time now);

// ---- Lists ----------------------------------------------------------------

// The parameters of a query string in order, each name and value
// form-decoded ("+" a space, %XX a byte); a malformed escape is kept as
// written.
std::vector<std::pair<std::string, std::string>> QueryParams(std::string_view query);

struct ListQuery {
  std::string name_prefix;
  std::string state;  // a TES state; empty: any
  // tag_key zipped with tag_value; an empty value matches any value.
  std::map<std::string, std::string> tags;
  int64_t page_size = kDefaultPageSize;
  std::string page_token;  // empty: the first page
  View view = View::kMinimal;
};

// The query of ListTasks from its parameters. Errors (answered 400): a
// page_size that is not a whole number from 1 to kMaxPageSize, an unknown
// state or view, more tag_value than tag_key parameters.
Result<ListQuery> ParseListQuery(const std::vector<std::pair<std::string, std::string>>& params);

// True when tags has every key of filter, with the same value unless the
// filter's value is empty.
bool MatchesTags(const std::map<std::string, std::string>& filter,
                 const std::map<std::string, std::string>& tags);

// One page of tasks (records without a task are left out) that match q,
// newest first (by creation time, then job ID), each in q's view:
// {"tasks": [...], "next_page_token"} with the token present only when
// more may follow. Errors: a page_token this function did not hand out.
Result<Json> ListTasks(std::vector<jobengine::Metadata> records, const ListQuery& q,
                       std::string_view executor);

// ListTasks over an ordered source, the node's task index
// (jobengine/task_index.h): what to ask of it for q, the answer written by
// PageOf from what it gave.
struct Selection {
  std::optional<jobengine::TaskPosition> after;          // from the page_token
  std::function<bool(const jobengine::Metadata&)> keep;  // q's filters
  size_t limit = 0;  // the page and one task more, which tells that more follow
};
// Errors: a page_token ListTasks did not hand out.
Result<Selection> SelectionOf(const ListQuery& q);
// ListTasks's answer for selected, the tasks that match q newest first
// after the page_token's place, at most its Selection's limit. Views other
// than MINIMAL write the record full gives for each task of the page
// (a summary in, the whole record out); one it gives nothing for is left
// out, its place in the pages kept.
Json PageOf(const std::vector<jobengine::Metadata>& selected, const ListQuery& q,
            std::string_view executor,
            const std::function<std::optional<jobengine::Metadata>(const jobengine::Metadata&)>&
                full = {});

}  // namespace zavik::tes
