// The route handlers, grouped by what they manage. Each answers through
// http::WriteJSON/http::WriteError and never lets a failure escape.
#pragma once

#include "http/router.h"
#include "api/server.h"

namespace zavik::api {

// Node, storage and resources.
// GET /health: {"service", "status", "time", "version"}; the text of the
// version is encoded once, here.
http::Handler HealthHandler(const Server& s);
void getHardware(const Server& s, http::Request& req, http::Response& res);
void getStorage(const Server& s, http::Request& req, http::Response& res);
void getStorageDevices(const Server& s, http::Request& req, http::Response& res);
void getStorageRoles(const Server& s, http::Request& req, http::Response& res);
void putStorageRole(const Server& s, http::Request& req, http::Response& res);
void deleteStorageRole(const Server& s, http::Request& req, http::Response& res);
void getStorageMounts(const Server& s, http::Request& req, http::Response& res);
void putStorage(const Server& s, http::Request& req, http::Response& res);
void getStatus(const Server& s, http::Request& req, http::Response& res);
void getTools(const Server& s, http::Request& req, http::Response& res);
void getCatalog(const Server& s, http::Request& req, http::Response& res);
// GET /v1/tools/images: the node's catalog (containers::CatalogAnswer), each
// enabled tool with whether it can run now and every image name that
// resolves to it; this hashes every enabled tool's image. 500 with the
// manifest's load error.
void getToolImages(const Server& s, http::Request& req, http::Response& res);
void getRuntime(const Server& s, http::Request& req, http::Response& res);
void getResources(const Server& s, http::Request& req, http::Response& res);
void putResources(const Server& s, http::Request& req, http::Response& res);
// {"draining": true|false}: while draining no queued job is admitted.
void postNodeDrain(const Server& s, http::Request& req, http::Response& res);

// Workspaces and projects.
void listWorkspaces(const Server& s, http::Request& req, http::Response& res);
void putWorkspace(const Server& s, http::Request& req, http::Response& res);
void getWorkspace(const Server& s, http::Request& req, http::Response& res);
void listProjects(const Server& s, http::Request& req, http::Response& res);
void putProject(const Server& s, http::Request& req, http::Response& res);
void listProjectJobs(const Server& s, http::Request& req, http::Response& res);
void getProjectJob(const Server& s, http::Request& req, http::Response& res);
void attachJob(const Server& s, http::Request& req, http::Response& res);

// Jobs and container images.
void listJobs(const Server& s, http::Request& req, http::Response& res);
void submitFastp(const Server& s, http::Request& req, http::Response& res);
void submitTask(const Server& s, http::Request& req, http::Response& res);
void jobStatus(const Server& s, http::Request& req, http::Response& res);
void jobLogs(const Server& s, http::Request& req, http::Response& res);
// GET /v1/jobs/{id}/usage: what an ended job used (usage.json); 404 while
// it has not ended, where it ran without enforced limits, or in Slurm.
void jobUsage(const Server& s, http::Request& req, http::Response& res);
void cancelJob(const Server& s, http::Request& req, http::Response& res);
void getJob(const Server& s, http::Request& req, http::Response& res);
void getContainer(const Server& s, http::Request& req, http::Response& res);
void pullContainer(const Server& s, http::Request& req, http::Response& res);
void selfTest(const Server& s, http::Request& req, http::Response& res);

// The Task Execution Service under /ga4gh/tes/v1 (tes/tes.h). Errors
// answer {"msg", "status_code", "error"}.
// GET /service-info: the service, its storage (each allowed directory as
// file://DIR) and the backend parameters the node understands.
void getTesServiceInfo(const Server& s, http::Request& req, http::Response& res);
// POST /tasks: {"id"}. 400 for a body that is not JSON or a task the
// schema refuses; a task the node refuses for what it asks (its image, a
// place, its reservation) is recorded as rejected and answered 200 with its
// ID; 503 when where jobs run takes none now, or nothing could be recorded.
void createTesTask(const Server& s, http::Request& req, http::Response& res);
// GET /tasks: the tasks newest first, filtered and in pages; 400 for a bad
// parameter or page token.
void listTesTasks(const Server& s, http::Request& req, http::Response& res);
// GET /tasks/{id}: 404 for an unknown job or one that is not a task.
void getTesTask(const Server& s, http::Request& req, http::Response& res);
// POST /tasks/{id}:cancel (the route's last segment is "ID:cancel"): {}
// once asked, or when the task has already ended; 404 as GET.
void cancelTesTask(const Server& s, http::Request& req, http::Response& res);

// Pairing with the network backend.
void getRegistration(const Server& s, http::Request& req, http::Response& res);
void startRegistration(const Server& s, http::Request& req, http::Response& res);
void pollRegistration(const Server& s, http::Request& req, http::Response& res);
void deleteRegistration(const Server& s, http::Request& req, http::Response& res);

// Monitoring.
void getMetrics(const Server& s, http::Request& req, http::Response& res);

// Remote jobs taken from the network.
void listRemoteJobs(const Server& s, http::Request& req, http::Response& res);

}  // namespace zavik::api
