/*
 * Turns the shared server record into a router and supplies the storage, hardware and policy
 * checks that handlers have in common. Handler() copies the record once, and its bound routes run
 * against that copy inside a storage check scope backed by one mount cache. The health route
 * bypasses this wrapping and only inserts the time into a body encoded in advance. The checks
 * build on each other: the storage status decides where the hardware is measured, and callers pass
 * that hardware to the policy check.
 */
#include "api/server.h"

#include "http/respond.h"
#include "api/routes.h"
#include "base/time.h"

namespace zavik::api {

namespace {

// FormatRFC3339(t), formatted again only when t's second differs from the
// last one this thread formatted: GET /health asks on every request.
const std::string& rfc3339OfSecond(Time t) {
  // Kept per thread, so no lock is needed. The returned reference points into this thread's text
  // and holds only until its next call.
  thread_local std::optional<int64_t> second;
  thread_local std::string text;
  int64_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // On a thread's first call the optional is empty and differs from any second, so the text is
  // formatted. Times 10.2 s and 10.9 s both floor to 10 and share one text.
  if (IsZero(t) || second != s) {
    text = FormatRFC3339(t);
    // A zero time is not remembered, so the next call formats afresh.
    second = IsZero(t) ? std::nullopt : std::optional<int64_t>(s);
  }
  return text;
}

}  // namespace

// The returned handler holds copies of the clock pointer and the encoded tail, not a reference to
// s. The version is fixed when the handler is built.
http::Handler HealthHandler(const Server& s) {
  // The body of getHealth, its keys in the same order, encoded once but for
  // the time; the handler only puts the time in.
  Json version = s.Version;
  // Begins with the quote that closes the time string. For version 1.2 the finished tail is
  // ","version":"1.2"} and a newline.
  std::string tail = "\",\"version\":" + EncodeCompact(version);
  tail.pop_back();  // EncodeCompact's newline
  tail += "}\n";
  return [clock = s.Env.clock, tail = std::move(tail)](http::Request&, http::Response& res) {
    const std::string& time = rfc3339OfSecond(clock->Now());
    std::string body;
    // The fixed start of the body is 48 characters, so 64 covers it with room to spare and the
    // appends need no further allocation.
    body.reserve(64 + time.size() + tail.size());
    body += R"({"service":"zavik-server","status":"ok","time":")";
    body += time;
    body += tail;
    res.status = 200;
    res.SetContent(std::move(body), "application/json");
  };
}

storage::Status Server::storageStatus() const {
  auto selection = storage::Load(Config.DataDir);
  if (!selection) {
    // Callers branch on Ready, so this relies on a fresh Status not being ready.
    storage::Status status;
    status.Reason = selection.error().message();
    return status;
  }
  return storage::Verify(*selection, Env);
}

hardware::Info Server::currentHardware() const {
  storage::Status status = storageStatus();
  if (status.Ready) return hardware::DetectAt(status.Path, Env);
  hardware::Info info = hardware::Detect(Env);
  // Detect looked at "/", whose size and free space would otherwise pass for those of the job
  // storage.
  info.StorageTotalBytes = 0;
  info.StorageFreeBytes = 0;
  return info;
}

Result<void> Server::validatePolicy(const resources::Policy& p, const hardware::Info& hw) const {
  if (SlurmExecutor != nullptr) return SlurmExecutor->ValidatePolicy(p, hw);
  return resources::Validate(p, hw);
}

http::Router Server::Handler() const {
  // The routes share this copy, so they do not depend on the original record's lifetime, and later
  // changes to it are not seen. The engine, store and watcher pointers are copied as pointers, so
  // what they point to must outlive the router.
  auto s = std::make_shared<const Server>(*this);
  using Fn = void (*)(const Server&, http::Request&, http::Response&);
  // Each request is one operation: it asks findmnt about a filesystem once,
  // and polling requests reuse what the last ones found (see MountCache).
  auto kept = std::make_shared<storage::MountCache>();
  auto bind = [s, kept](Fn fn) {
    return [s, kept, fn](http::Request& req, http::Response& res) {
      // Must stay alive until fn returns, since the handler's storage checks run within it.
      storage::CheckScope storage_checks(*kept);
      fn(*s, req, res);
    };
  };
  http::Router r;
  r.Handle("GET", "/health", HealthHandler(*s), /*quick=*/true);
  r.Handle("GET", "/metrics", bind(getMetrics));
  r.Handle("GET", "/v1/hardware", bind(getHardware));
  r.Handle("GET", "/v1/storage", bind(getStorage));
  r.Handle("GET", "/v1/storage/devices", bind(getStorageDevices));
  r.Handle("GET", "/v1/storage/roles", bind(getStorageRoles));
  r.Handle("PUT", "/v1/storage/roles/{role}", bind(putStorageRole));
  r.Handle("DELETE", "/v1/storage/roles/{role}", bind(deleteStorageRole));
  r.Handle("GET", "/v1/storage/mounts", bind(getStorageMounts));
  r.Handle("PUT", "/v1/storage", bind(putStorage));
  r.Handle("GET", "/v1/status", bind(getStatus));
  r.Handle("POST", "/v1/node/drain", bind(postNodeDrain));
  r.Handle("GET", "/v1/tools", bind(getTools));
  r.Handle("GET", "/v1/tools/images", bind(getToolImages));
  r.Handle("GET", "/v1/catalog", bind(getCatalog));
  r.Handle("GET", "/v1/runtime", bind(getRuntime));
  r.Handle("GET", "/v1/remote/jobs", bind(listRemoteJobs));
  r.Handle("GET", "/v1/workspaces", bind(listWorkspaces));
  r.Handle("PUT", "/v1/workspaces/{id}", bind(putWorkspace));
  r.Handle("GET", "/v1/workspaces/{id}", bind(getWorkspace));
  r.Handle("GET", "/v1/workspaces/{id}/projects", bind(listProjects));
  r.Handle("PUT", "/v1/workspaces/{id}/projects/{project}", bind(putProject));
  r.Handle("GET", "/v1/workspaces/{id}/projects/{project}/jobs", bind(listProjectJobs));
  r.Handle("GET", "/v1/workspaces/{id}/projects/{project}/jobs/{job}", bind(getProjectJob));
  r.Handle("POST", "/v1/workspaces/{id}/projects/{project}/jobs/{job}/attach", bind(attachJob));
  r.Handle("GET", "/v1/jobs", bind(listJobs));
  // The {tool} pattern on the next line also fits this path; the literal route is listed first and
  // has its own handler.
  r.Handle("POST", "/v1/jobs/submit/fastp", bind(submitFastp));
  r.Handle("POST", "/v1/jobs/submit/{tool}", bind(submitTask));
  r.Handle("GET", "/v1/jobs/{id}/status", bind(jobStatus));
  r.Handle("GET", "/v1/jobs/{id}/logs", bind(jobLogs));
  r.Handle("GET", "/v1/jobs/{id}/usage", bind(jobUsage));
  r.Handle("POST", "/v1/jobs/{id}/cancel", bind(cancelJob));
  r.Handle("GET", "/v1/jobs/{id}", bind(getJob));
  r.Handle("GET", "/v1/containers/{tool}", bind(getContainer));
  r.Handle("POST", "/v1/containers/{tool}/pull", bind(pullContainer));
  r.Handle("POST", "/v1/self-test/{tool}", bind(selfTest));
  r.Handle("GET", "/ga4gh/tes/v1/service-info", bind(getTesServiceInfo));
  r.Handle("POST", "/ga4gh/tes/v1/tasks", bind(createTesTask));
  r.Handle("GET", "/ga4gh/tes/v1/tasks", bind(listTesTasks));
  r.Handle("GET", "/ga4gh/tes/v1/tasks/{id}", bind(getTesTask));
  // The last segment arrives whole: for "abc:cancel" the handler strips the suffix and cancels
  // "abc", and a segment without it gets 404.
  r.Handle("POST", "/ga4gh/tes/v1/tasks/{idcancel}", bind(cancelTesTask));
  r.Handle("GET", "/v1/resources", bind(getResources));
  r.Handle("PUT", "/v1/resources", bind(putResources));
  r.Handle("DELETE", "/v1/registration", bind(deleteRegistration));
  r.Handle("GET", "/v1/registration", bind(getRegistration));
  r.Handle("POST", "/v1/registration/start", bind(startRegistration));
  r.Handle("POST", "/v1/registration/poll", bind(pollRegistration));
  return r;
}

}  // namespace zavik::api
