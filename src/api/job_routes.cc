// Routes that submit, follow and cancel jobs, and manage container images.
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "http/multipart.h"
#include "http/respond.h"
#include "api/routes.h"
#include "base/log.h"
#include "base/strings.h"
#include "containers/images.h"
#include "jobs/jobs.h"
#include "metrics/metrics.h"
#include "selftest/selftest.h"
#include "tools/manifest.h"

namespace zavik::api {

namespace {

// Used by jobLogs when "tail" is absent, malformed or out of range.
constexpr int64_t kDefaultLogTail = 65536;
// Inclusive upper bound for "tail": 8 << 20 is 8388608. A larger request is not clamped to this;
// it falls back to kDefaultLogTail.
constexpr int64_t kMaxLogTail = 8 << 20;

// The answer of handlers that cannot work without s.Jobs. They test the pointer before anything
// else, since later lines dereference it unchecked.
void engineUnavailable(http::Response& res) {
  http::WriteError(res, 503, "job engine is unavailable");
}

// The HTTP status of a refused submission: 503 when where jobs run takes
// no job now, else 400, the node's own state included.
int statusOf(jobengine::Refusal kind) {
  // Any kind not named here becomes 400, so a new kind that means "try again later" has to be
  // added to this test.
  return kind == jobengine::Refusal::kUnavailable ? 503 : 400;
}

// {"error": ..., "job": ...}: a refusal that still shows the record.
void writeRecordError(http::Response& res, const jobengine::RecordResult& r) {
  // The caller must have checked that r.error is set, because it is dereferenced here. A missing
  // record is encoded as a default Metadata, so the "job" key is present either way.
  http::WriteJSON(res, 409,
            ObjectWriter()
                .Add("error", r.error->message())
                .Add("job", r.record ? EncodeValue(*r.record) : EncodeValue(jobengine::Metadata{}))
                .Take());
}

// A whole decimal integer: an optional sign for signed values, then digits
// only (no spaces, no fraction, no exponent).
int64_t parseSigned(std::string_view s) {
  int64_t v = 0;
  // std::from_chars accepts a leading '-' but not a '+', so the plus is dropped first: "+8" gives
  // 8 and "-8" gives -8.
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "12abc" parses as 12 but stops at 'a', so the
  // result is 0. Empty text and a value beyond int64_t also give 0, which means callers cannot
  // tell bad input from a literal 0.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

// Unlike parseSigned, this refuses a leading '+' as well as '-'. Everything unusable gives 0,
// including 18446744073709551616, which is one past the largest uint64_t.
uint64_t parseUnsigned(std::string_view s) {
  uint64_t v = 0;
  if (s.starts_with('+') || s.starts_with('-')) return 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

// A token that stops when the limit passes or when the client goes away.
class Deadline {
 public:
  // Two sources feed source_: the callback on the client's token and a timer thread. The object
  // has to live as long as the work that holds its token, because destroying it ends both.
  Deadline(std::chrono::seconds limit, std::stop_token disconnected)
      : on_disconnect_(disconnected, [this] { source_.request_stop(); }),
        timer_([this, limit](std::stop_token own) {
          // The mutex is shared with no other thread; it is here only because the condition
          // variable needs a lock to wait on.
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          // The predicate is constantly false, so wait_for returns false both on time-out and on a
          // stop of the timer thread; own.stop_requested() tells the two apart. The jthread
          // destructor requests that stop, so a handler that finishes early does not wait out the
          // limit.
          if (!cv.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Declared first because on_disconnect_ runs its callback inside the constructor if the client
  // has already gone, and that callback uses source_. It is also destroyed last, after both users
  // of it.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> on_disconnect_;
  std::jthread timer_;  // last: stopped and joined first
};

// The "input" part as the submission reads it: the part's content as it
// arrives, not stored first.
class PartStream : public jobengine::InputStream {
 public:
  // Keeps a reference, so the reader must outlive the stream. Reads come from whichever part the
  // reader currently stands on.
  explicit PartStream(http::MultipartReader& reader) : reader_(reader) {}
  // A body that breaks off or is malformed is the client's doing, and is
  // refused as its request (jobengine::Refusal::kRequest).
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = reader_.Read(buf, n);
    if (!got) {
      return Unexpected(jobengine::Refused(jobengine::Refusal::kRequest, got.error().message()));
    }
    // Only content read through a PartStream is counted; form fields and the task's JSON go
    // through readField and are not. Relaxed order is enough for a counter that guards no other
    // data.
    metrics::Global().BytesReceived.fetch_add(*got, std::memory_order_relaxed);
    return got;
  }

 private:
  http::MultipartReader& reader_;
};

// Who sent the request, as the audit trail knows it.
std::string callerOf(const http::Peer& peer) {
  // Gives for example "socket uid 1000 pid 4242". The text goes into the log lines and into the
  // origin handed to the engine.
  if (peer.unix_socket) return fmt::format("socket uid {} pid {}", peer.uid, peer.pid);
  return "tcp " + peer.address;
}

// Up to limit bytes of the current part; the rest is skipped.
Result<std::string> readField(http::MultipartReader& reader, size_t limit) {
  // The buffer is allocated at its full limit, then shrunk to what arrived. Longer content is cut
  // without an error: with a limit of 128, a value of 200 bytes returns its first 128. A caller
  // that must notice the excess passes one byte more than it allows, as submitTask does.
  std::string value(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    auto n = reader.Read(value.data() + have, limit - have);
    if (!n) return Unexpected(n.error());
    // A single Read may return less than asked, so only 0 marks the end of the part.
    if (*n == 0) break;
    have += *n;
  }
  value.resize(have);
  return value;
}

}  // namespace

// The list is read from the data directory, so it is answered even when s.Jobs is null.
// ShowUnsaved works on the list in place and therefore has to run before the encoding.
void listJobs(const Server& s, http::Request&, http::Response& res) {
  auto list = jobs::List(s.Config.DataDir, s.Env);
  if (!list) return http::WriteError(res, 500, list.error().message());
  jobs::LogUnreadableRecords(*list);
  if (s.Jobs != nullptr) s.Jobs->ShowUnsaved(*list);
  http::WriteJSON(res, 200, EncodeValue(*list));
}

// Walks the parts in order, collecting the known fields, and stops at "input", whose content is
// then streamed into the engine. Fields must therefore precede the input, and a repeated field
// keeps its last value.
void submitFastp(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  // Every answer but the 202 is a refusal.
  struct Count {
    // The destructor reads res.status on whichever return is taken, so each path must have written
    // its answer by then. The object is created after the engine check, so a 503 for a null s.Jobs
    // is not counted.
    http::Response& res;
    ~Count() {
      auto& c = metrics::Global();
      (res.status == 202 ? c.SubmissionsAccepted : c.SubmissionsRefused)
          .fetch_add(1, std::memory_order_relaxed);
    }
  } count{res};
  jobengine::SubmitRequest request;
  const std::string caller = callerOf(req.peer);
  request.origin = "local API, " + caller;
  // Every refusal is logged with what names the request safely: its input's
  // name and its caller, never its body or headers. A refusal for the
  // node's own state is a warning; one of what the client asked is not.
  auto refuse = [&](int code, const std::string& why, bool node_side) {
    // The lambda captures request by reference, so it sees the name as it is at the time of the
    // refusal: until the input part is reached the log says "no input".
    std::string input =
        request.file_name.empty() ? std::string("no input") : "input " + Quote(request.file_name);
    if (node_side) {
      Logf("warning: submission refused with HTTP {}: {}; {}, caller {}", code, why, input, caller);
    } else {
      Logf("submission refused with HTTP {}: {}; {}, caller {}", code, why, input, caller);
    }
    http::WriteError(res, code, why);
  };
  auto boundary = http::MultipartBoundary(req.Header("Content-Type"));
  if (!boundary) {
    return refuse(400, "multipart/form-data is required: " + boundary.error().message(), false);
  }
  http::MultipartReader reader(*req.body, *boundary);
  for (;;) {
    auto part = reader.NextPart();
    if (!part) {
      return refuse(400, "invalid multipart request: " + part.error().message(), false);
    }
    // NextPart has three outcomes: an error, an empty optional when the parts have run out, and a
    // part. Running out here means no "input" came.
    if (!*part) return refuse(400, "input file is required", false);
    const std::string& field = (*part)->name;
    if (field == "input") {
      const std::string& name = (*part)->filename;
      // Keeps what follows the last slash: "runs/a.fq" becomes "a.fq". Without a slash,
      // find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole name.
      request.file_name = name.substr(name.find_last_of('/') + 1);
      // Leaves the reader at the start of the input's content. Another NextPart call would move
      // past it.
      break;
    }
    // This default serves memory_bytes and storage_bytes; the other known fields set their own
    // limit below.
    size_t limit = 64;
    if (field == "threads") limit = 32;
    if (field == "workspace_id" || field == "project_id") limit = 128;
    if (field != "threads" && field != "memory_bytes" && field != "storage_bytes" &&
        field != "workspace_id" && field != "project_id") {
      // An unknown part is passed over unread rather than refused; the next NextPart moves beyond
      // its content.
      continue;
    }
    auto value = readField(reader, limit);
    if (!value) {
      return refuse(400, "invalid multipart request: " + value.error().message(), false);
    }
    // An unparsable number arrives in the request as 0 and is not refused at this point.
    if (field == "threads") request.threads = parseSigned(*value);
    if (field == "memory_bytes") request.memory_bytes = parseUnsigned(*value);
    if (field == "storage_bytes") request.storage_bytes = parseUnsigned(*value);
    // Trimming comes after the cut to 128 bytes, so leading spaces use up part of that limit.
    if (field == "workspace_id") request.workspace_id = std::string(TrimSpace(*value));
    if (field == "project_id") request.project_id = std::string(TrimSpace(*value));
  }
  // Parts after the input are never read.
  PartStream input(reader);
  // The engine pulls the upload through PartStream while this call runs. A body that breaks off
  // surfaces in Read as a kRequest refusal, which keeps it apart from failures of the node.
  auto submitted = s.Jobs->SubmitFastp(input, request);
  if (!submitted) {
    // Status and log level are decided separately: a kind that is neither kRequest nor
    // kUnavailable answers 400 yet is still logged as a warning.
    jobengine::Refusal kind = jobengine::RefusalOf(submitted.error());
    return refuse(statusOf(kind), submitted.error().message(),
                  kind != jobengine::Refusal::kRequest);
  }
  http::WriteJSON(res, 202, EncodeValue(*submitted));
}

namespace {

// The uploads of a task's submission: the parts after its "task" part.
class PartUploads : public jobengine::UploadParts {
 public:
  // reader_ and content_ share one reader, so moving to the next part also changes what content_
  // reads.
  explicit PartUploads(http::MultipartReader& reader) : reader_(reader), content_(reader) {}
  Result<std::optional<std::string>> Next() override {
    auto part = reader_.NextPart();
    if (!part) {
      return Unexpected(jobengine::Refused(jobengine::Refusal::kRequest,
                                           "invalid multipart request: " + part.error().message()));
    }
    // An empty optional tells the engine there are no more uploads; it is not an error.
    if (!*part) return std::optional<std::string>();
    return std::optional<std::string>((*part)->name);
  }
  // The same stream object is returned each time. It reads the part that Next reached last, so
  // that content must be consumed before Next is called again.
  jobengine::InputStream& Content() override { return content_; }

 private:
  http::MultipartReader& reader_;
  PartStream content_;
};

// The most a task's JSON may take.
constexpr size_t kMaxTaskBytes = 1 << 20;

}  // namespace

// Accepts two forms: a multipart body whose first part is "task", followed by uploads, or a body
// that is the task's JSON itself. Both end in the same parse and SubmitTask call.
void submitTask(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  struct Count {
    http::Response& res;
    ~Count() {
      auto& c = metrics::Global();
      (res.status == 202 ? c.SubmissionsAccepted : c.SubmissionsRefused)
          .fetch_add(1, std::memory_order_relaxed);
    }
  } count{res};
  const std::string tool = req.PathValue("tool");
  const std::string caller = callerOf(req.peer);
  auto refuse = [&](int code, const std::string& why, bool node_side) {
    Logf("{}submission of a {} task refused with HTTP {}: {}; caller {}",
         node_side ? "warning: " : "", Quote(tool), code, why, caller);
    http::WriteError(res, code, why);
  };
  std::optional<Json> body;
  // Declared at function scope because PartUploads refers to it until SubmitTask returns. It stays
  // empty for a plain JSON body.
  std::optional<http::MultipartReader> reader;
  const std::string contentType(req.Header("Content-Type"));
  if (contentType.starts_with("multipart/")) {
    auto boundary = http::MultipartBoundary(contentType);
    if (!boundary) return refuse(400, "invalid multipart request: " + boundary.error().message(), false);
    reader.emplace(*req.body, *boundary);
    auto part = reader->NextPart();
    if (!part) return refuse(400, "invalid multipart request: " + part.error().message(), false);
    if (!*part || (*part)->name != "task") {
      return refuse(400, "the first part must be \"task\", the task as JSON", false);
    }
    // One byte more than allowed is read so that an oversized task shows: 1048576 bytes pass,
    // while 1048577 are refused instead of being cut and parsed.
    auto text = readField(*reader, kMaxTaskBytes + 1);
    if (!text) return refuse(400, "invalid multipart request: " + text.error().message(), false);
    if (text->size() > kMaxTaskBytes) {
      return refuse(400, fmt::format("the task is larger than {} bytes", kMaxTaskBytes), false);
    }
    auto parsed = ParseJson(*text);
    if (!parsed) return refuse(400, "invalid JSON: " + parsed.error().message(), false);
    body = std::move(*parsed);
  } else {
    auto parsed = http::ReadJSON(req);
    if (!parsed) return refuse(400, "invalid JSON: " + parsed.error().message(), false);
    body = std::move(*parsed);
  }
  // When the path names kAnyTool, the parser gets an empty name in its place. SubmitTask below
  // still receives the word from the path.
  auto sub = jobengine::ParseTaskSubmission(
      *body, tool == jobengine::kAnyTool ? std::string_view() : std::string_view(tool));
  if (!sub) return refuse(400, sub.error().message(), false);
  std::optional<PartUploads> uploads;
  // The "task" part is already consumed, so the first Next yields the part after it. A plain JSON
  // body leaves this empty, and the engine gets a null pointer.
  if (reader) uploads.emplace(*reader);
  auto submitted = s.Jobs->SubmitTask(std::move(*sub), tool, uploads ? &*uploads : nullptr,
                                      "local API, " + caller);
  if (!submitted) {
    jobengine::Refusal kind = jobengine::RefusalOf(submitted.error());
    return refuse(statusOf(kind), submitted.error().message(),
                  kind != jobengine::Refusal::kRequest);
  }
  http::WriteJSON(res, 202, EncodeValue(*submitted));
}

// Asks the engine, whereas getJob reads the data directory. Any failure of Status is answered as
// 404.
void jobStatus(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  auto m = s.Jobs->Status(req.PathValue("id"));
  if (!m) return http::WriteError(res, 404, m.error().message());
  http::WriteJSON(res, 200, EncodeValue(*m));
}

void jobLogs(const Server& s, http::Request& req, http::Response& res) {
  int64_t tail = kDefaultLogTail;
  if (auto tail_param = req.Query("tail")) {
    const std::string& text = *tail_param;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // An unusable "tail" is ignored, not refused: "0", "-5", "1e3" and "8388609" all leave the
    // default of 65536.
    if (ec == std::errc() && p == text.data() + text.size() && n >= 1 && n <= kMaxLogTail) {
      tail = n;
    }
  }
  const std::string id = req.PathValue("id");
  // A task's log is the node's, and each step has its stdout and stderr.
  std::optional<jobengine::Metadata> record;
  if (s.Jobs != nullptr) {
    // The record is kept only for a task. For other jobs, or without an engine, it stays empty and
    // the log read is jobs::kLogFile.
    if (auto m = s.Jobs->Status(id); m && m->Task) record = std::move(*m);
  }
  auto stepParam = req.Query("step");
  // Later lines dereference record whenever stepParam is set, and this check is what makes that
  // valid.
  if (stepParam && !record) {
    return http::WriteError(res, 400, "job " + id + " is not a task: it has no steps");
  }
  std::string rel = record ? record->LogFile : std::string(jobs::kLogFile);
  if (stepParam) {
    int64_t step = -1;
    const std::string& text = *stepParam;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), step);
    // The sign is tested before the cast to size_t, where a negative number would turn into a huge
    // one. With three steps, 0 to 2 are accepted; empty text fails in from_chars.
    if (ec != std::errc() || p != text.data() + text.size() || step < 0 ||
        static_cast<size_t>(step) >= record->Task->Steps.size()) {
      return http::WriteError(res, 400,
                              fmt::format("step must be a number from 0 to {}",
                                          record->Task->Steps.size() - 1));
    }
    // "stream" is looked at only together with "step"; without a step it has no effect.
    std::string stream = req.Query("stream").value_or("stdout");
    if (stream != "stdout" && stream != "stderr") {
      return http::WriteError(res, 400, "stream must be stdout or stderr");
    }
    const auto& st = record->Task->Steps[static_cast<size_t>(step)];
    const std::string& given = stream == "stdout" ? st.Stdout : st.Stderr;
    // The default name holds unless the step names its own file. That name comes from the task, so
    // it has to pass CheckTaskPath, and the checked result is used, not the raw text.
    rel = jobengine::StepLogName(static_cast<size_t>(step), stream);
    if (!given.empty()) {
      auto checked = jobengine::CheckTaskPath(given, "step " + stream);
      if (!checked) return http::WriteError(res, 400, checked.error().message());
      rel = *checked;
    }
  }
  auto log = jobs::ReadTailOf(s.Config.DataDir, id, rel, tail, s.Env);
  if (!log) {
    if (log.error().IsNotFound()) return http::WriteError(res, 404, "job log not found");
    return http::WriteError(res, 400, log.error().message());
  }
  res.status = 200;
  res.SetContent(std::move(*log), "text/plain; charset=utf-8");
}

void jobUsage(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  const std::string id = req.PathValue("id");
  auto m = s.Jobs->Status(id);
  if (!m) return http::WriteError(res, 404, m.error().message());
  // Only the end of a job holds its usage; until then the job's own files
  // are all its directory has.
  if (!jobengine::IsTerminal(m->Status)) {
    return http::WriteError(res, 404,
                            "job " + id + " has not ended: its usage is written when it ends");
  }
  auto used = jobs::ReadUsage(s.Config.DataDir, id, s.Env);
  if (!used) {
    // A missing usage file is an expected state and gets a 404 with the reason; any other read
    // failure is a 500.
    if (used.error().IsNotFound()) {
      // Slurm holds its jobs to their limits and keeps what they used.
      const char* why = s.Config.UsesSlurm()
                            ? ": it ran in Slurm, whose accounting (sacct) keeps what it used"
                            : ": it did not run with its limits enforced";
      return http::WriteError(res, 404, "no usage recorded for job " + id + why);
    }
    return http::WriteError(res, 500, used.error().message());
  }
  http::WriteJSON(res, 200, jobs::ToJson(*used));
}

void cancelJob(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  auto r = s.Jobs->Cancel(req.PathValue("id"));
  // Without an error, the next line dereferences r.record, so this relies on Cancel filling in the
  // record whenever it succeeds.
  if (r.error) return writeRecordError(res, r);
  http::WriteJSON(res, 200, EncodeValue(*r.record));
}

// Works without the engine, since the record comes from the data directory; s.Jobs only adds its
// ShowUnsaved step before the encoding.
void getJob(const Server& s, http::Request& req, http::Response& res) {
  auto job = jobs::Get(s.Config.DataDir, req.PathValue("id"), s.Env);
  if (!job) {
    if (job.error().IsNotFound()) return http::WriteError(res, 404, "job not found");
    return http::WriteError(res, 400, job.error().message());
  }
  if (s.Jobs != nullptr) s.Jobs->ShowUnsaved(*job);
  http::WriteJSON(res, 200, EncodeValue(*job));
}

// The manifest is loaded anew on each request. Failing to load it is the node's fault, a 500; a
// tool that FindTool does not find is a 404.
void getContainer(const Server& s, http::Request& req, http::Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());
  auto tool = containers::FindTool(*manifest, req.PathValue("tool"));
  if (!tool) return http::WriteError(res, 404, tool.error().message());
  http::WriteJSON(res, 200, EncodeValue(containers::StatusFor(s.Config.DataDir, *tool)));
}

void pullContainer(const Server& s, http::Request& req, http::Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());
  // Must stay in scope until Pull returns, since its destructor ends the timer and the watch on
  // the client. The handler thread is occupied for the whole pull, 30 minutes at most if Pull
  // heeds the token.
  Deadline deadline(std::chrono::minutes(30), req.disconnected);
  auto record =
      containers::Pull(deadline.token(), s.Config.DataDir, *manifest, req.PathValue("tool"), s.Env);
  if (!record) {
    // The registry's failure is no fault of the request: 502, as a proxy
    // answers for the server behind it.
    int status = containers::IsRegistryFailure(record.error()) ? 502 : 400;
    return http::WriteError(res, status, record.error().message());
  }
  http::WriteJSON(res, 200, EncodeValue(*record));
}

void selfTest(const Server& s, http::Request& req, http::Response& res) {
  if (req.PathValue("tool") != "fastp") {
    return http::WriteError(res, 400, "only fastp self-test is implemented in v0.5.1");
  }
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return http::WriteError(res, 500, manifest.error().message());
  Deadline deadline(std::chrono::minutes(5), req.disconnected);
  selftest::Outcome outcome = selftest::Fastp(deadline.token(), s.Config.DataDir, *manifest, s.Env);
  // A failed run still sends its result beside the error, so the client can see how far the test
  // got.
  if (outcome.error) {
    return http::WriteJSON(res, 400,
                     ObjectWriter()
                         .Add("error", outcome.error->message())
                         .Add("result", outcome.result)
                         .Take());
  }
  http::WriteJSON(res, 200, EncodeValue(outcome.result));
}

}  // namespace zavik::api
