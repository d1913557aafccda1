// The route handlers, grouped by what they manage. Each answers through
// writeJSON/writeError and never lets a failure escape.
#pragma once

#include "api/router.h"
#include "api/server.h"

namespace zavik::api {

// Node, storage and resources.
void getHealth(const Server& s, Request& req, Response& res);
void getHardware(const Server& s, Request& req, Response& res);
void getStorage(const Server& s, Request& req, Response& res);
void getStorageDevices(const Server& s, Request& req, Response& res);
void getStorageRoles(const Server& s, Request& req, Response& res);
void putStorageRole(const Server& s, Request& req, Response& res);
void deleteStorageRole(const Server& s, Request& req, Response& res);
void getStorageMounts(const Server& s, Request& req, Response& res);
void putStorage(const Server& s, Request& req, Response& res);
void getStatus(const Server& s, Request& req, Response& res);
void getTools(const Server& s, Request& req, Response& res);
void getCatalog(const Server& s, Request& req, Response& res);
void getRuntime(const Server& s, Request& req, Response& res);
void getResources(const Server& s, Request& req, Response& res);
void putResources(const Server& s, Request& req, Response& res);
// {"draining": true|false}: while draining no queued job is admitted.
void postNodeDrain(const Server& s, Request& req, Response& res);

// Workspaces and projects.
void listWorkspaces(const Server& s, Request& req, Response& res);
void putWorkspace(const Server& s, Request& req, Response& res);
void getWorkspace(const Server& s, Request& req, Response& res);
void listProjects(const Server& s, Request& req, Response& res);
void putProject(const Server& s, Request& req, Response& res);
void listProjectJobs(const Server& s, Request& req, Response& res);
void getProjectJob(const Server& s, Request& req, Response& res);
void attachJob(const Server& s, Request& req, Response& res);

// Jobs and container images.
void listJobs(const Server& s, Request& req, Response& res);
void submitFastp(const Server& s, Request& req, Response& res);
void jobStatus(const Server& s, Request& req, Response& res);
void jobLogs(const Server& s, Request& req, Response& res);
// GET /v1/jobs/{id}/usage: what an ended job used (usage.json); 404 while
// it has not ended, where it ran without enforced limits, or in Slurm.
void jobUsage(const Server& s, Request& req, Response& res);
void cancelJob(const Server& s, Request& req, Response& res);
void getJob(const Server& s, Request& req, Response& res);
void getContainer(const Server& s, Request& req, Response& res);
void pullContainer(const Server& s, Request& req, Response& res);
void selfTest(const Server& s, Request& req, Response& res);

// Pairing with the network backend.
void getRegistration(const Server& s, Request& req, Response& res);
void startRegistration(const Server& s, Request& req, Response& res);
void pollRegistration(const Server& s, Request& req, Response& res);
void deleteRegistration(const Server& s, Request& req, Response& res);

// Monitoring.
void getMetrics(const Server& s, Request& req, Response& res);

// Remote jobs taken from the network.
void listRemoteJobs(const Server& s, Request& req, Response& res);

}  // namespace zavik::api
