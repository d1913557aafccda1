// Routes that submit, follow and cancel jobs, and manage container images.
#include <charconv>
#include <thread>

#include "api/respond.h"
#include "api/routes.h"
#include "api/upload.h"
#include "base/strings.h"
#include "containers/images.h"
#include "jobs/jobs.h"
#include "selftest/selftest.h"
#include "tools/manifest.h"

namespace zavik::api {

namespace {

constexpr int64_t kDefaultLogTail = 65536;
constexpr int64_t kMaxLogTail = 8 << 20;

void engineUnavailable(Response& res) { writeError(res, 503, "job engine is unavailable"); }

// {"error": ..., "job": ...}: a refusal that still shows the record.
void writeRecordError(Response& res, const jobengine::RecordResult& r) {
  writeJSON(res, 409,
            ObjectWriter()
                .Add("error", r.error->message())
                .Add("job", r.record ? EncodeValue(*r.record) : EncodeValue(jobengine::Metadata{}))
                .Take());
}

// strconv-style integers: an optional sign for signed values, digits only.
int64_t parseSigned(std::string_view s) {
  int64_t v = 0;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

uint64_t parseUnsigned(std::string_view s) {
  uint64_t v = 0;
  if (s.starts_with('+') || s.starts_with('-')) return 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

// Multipart checks of the request's Content-Type, with the reason.
std::optional<std::string> notMultipart(const Request& req) {
  std::string type = req.Header("Content-Type");
  std::string lower = type;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("multipart/form-data")) {
    return "request Content-Type isn't multipart/form-data";
  }
  if (lower.find("boundary=") == std::string::npos) {
    return "no multipart boundary param in Content-Type";
  }
  return std::nullopt;
}

// A token that is stopped when the limit passes.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : timer_([this, limit](std::stop_token own) {
          std::mutex mu;
          std::unique_lock lock(mu);
          std::condition_variable_any cv;
          if (!cv.wait_for(lock, own, limit, [] { return false; }) && !own.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace

void listJobs(const Server& s, Request&, Response& res) {
  auto list = jobs::List(s.Config.DataDir);
  if (!list) return writeError(res, 500, list.error().message());
  if (s.Jobs != nullptr) s.Jobs->ShowUnsaved(*list);
  writeJSON(res, 200, EncodeValue(*list));
}

void submitFastp(const Server& s, Request& req, Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  if (auto why = notMultipart(req)) {
    return writeError(res, 400, "multipart/form-data is required: " + *why);
  }
  jobengine::SubmitRequest request;
  std::string field, value;
  size_t limit = 0;
  bool in_input = false, after_input = false;
  UploadStream upload;
  std::optional<Result<jobengine::Metadata>> submitted;
  std::jthread submitter;

  auto finish_field = [&] {
    if (field == "threads") request.threads = parseSigned(value);
    if (field == "memory_bytes") request.memory_bytes = parseUnsigned(value);
    if (field == "storage_bytes") request.storage_bytes = parseUnsigned(value);
    if (field == "workspace_id") request.workspace_id = std::string(TrimSpace(value));
    if (field == "project_id") request.project_id = std::string(TrimSpace(value));
    field.clear();
    value.clear();
  };
  bool read_all = (*req.reader)(
      [&](const httplib::MultipartFormData& part) {
        if (in_input) {  // parts after the input are never read
          after_input = true;
          return false;
        }
        finish_field();
        field = part.name;
        limit = field == "threads" ? 32 : field == "workspace_id" || field == "project_id" ? 128 : 64;
        if (field == "input") {
          in_input = true;
          std::string name = part.filename;
          request.file_name = name.substr(name.find_last_of('/') + 1);
          submitter = std::jthread([&, request] {
            submitted = s.Jobs->SubmitFastp(upload, request);
            upload.Abandon();
          });
        }
        return true;
      },
      [&](const char* data, size_t len) {
        if (in_input) return upload.Push(data, len);
        if (value.size() < limit) value.append(data, std::min(len, limit - value.size()));
        return true;
      });
  if (!in_input) {
    if (!read_all) return writeError(res, 400, "invalid multipart request: malformed body");
    return writeError(res, 400, "input file is required");
  }
  if (read_all || after_input) {
    upload.Close();
  } else {
    upload.Fail("unexpected EOF");
  }
  submitter.join();
  req.body_consumed = read_all;
  if (!*submitted) return writeError(res, 400, submitted->error().message());
  writeJSON(res, 202, EncodeValue(**submitted));
}

void jobStatus(const Server& s, Request& req, Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  auto m = s.Jobs->Status(req.PathValue("id"));
  if (!m) return writeError(res, 404, m.error().message());
  writeJSON(res, 200, EncodeValue(*m));
}

void jobLogs(const Server& s, Request& req, Response& res) {
  int64_t tail = kDefaultLogTail;
  if (req.http.has_param("tail")) {
    std::string text = req.http.get_param_value("tail");
    int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && p == text.data() + text.size() && n >= 1 && n <= kMaxLogTail) {
      tail = n;
    }
  }
  auto log = jobs::ReadLog(s.Config.DataDir, req.PathValue("id"), tail);
  if (!log) {
    if (log.error().IsNotFound()) return writeError(res, 404, "job log not found");
    return writeError(res, 400, log.error().message());
  }
  res.status = 200;
  res.set_content(*log, "text/plain; charset=utf-8");
}

void cancelJob(const Server& s, Request& req, Response& res) {
  if (s.Jobs == nullptr) return engineUnavailable(res);
  auto r = s.Jobs->Cancel(req.PathValue("id"));
  if (r.error) return writeRecordError(res, r);
  writeJSON(res, 200, EncodeValue(*r.record));
}

void getJob(const Server& s, Request& req, Response& res) {
  auto job = jobs::Get(s.Config.DataDir, req.PathValue("id"));
  if (!job) {
    if (job.error().IsNotFound()) return writeError(res, 404, "job not found");
    return writeError(res, 400, job.error().message());
  }
  if (s.Jobs != nullptr) s.Jobs->ShowUnsaved(*job);
  writeJSON(res, 200, EncodeValue(*job));
}

void getContainer(const Server& s, Request& req, Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return writeError(res, 500, manifest.error().message());
  auto tool = containers::FindTool(*manifest, req.PathValue("tool"));
  if (!tool) return writeError(res, 404, tool.error().message());
  writeJSON(res, 200, EncodeValue(containers::StatusFor(s.Config.DataDir, *tool)));
}

void pullContainer(const Server& s, Request& req, Response& res) {
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return writeError(res, 500, manifest.error().message());
  Deadline deadline(std::chrono::minutes(30));
  auto record = containers::Pull(deadline.token(), s.Config.DataDir, *manifest,
                                 req.PathValue("tool"));
  if (!record) return writeError(res, 400, record.error().message());
  writeJSON(res, 200, EncodeValue(*record));
}

void selfTest(const Server& s, Request& req, Response& res) {
  if (req.PathValue("tool") != "fastp") {
    return writeError(res, 400, "only fastp self-test is implemented in v0.5.1");
  }
  auto manifest = tools::Load(s.Config.ToolsManifest);
  if (!manifest) return writeError(res, 500, manifest.error().message());
  Deadline deadline(std::chrono::minutes(5));
  selftest::Outcome outcome = selftest::Fastp(deadline.token(), s.Config.DataDir, *manifest);
  if (outcome.error) {
    return writeJSON(res, 400,
                     ObjectWriter()
                         .Add("error", outcome.error->message())
                         .Add("result", outcome.result)
                         .Take());
  }
  writeJSON(res, 200, EncodeValue(outcome.result));
}

}  // namespace zavik::api
