// The route handlers, grouped by what they manage. Each answers through
// writeJSON/writeError and never lets a failure escape.
#pragma once

#include <httplib.h>

#include "api/router.h"
#include "api/server.h"

namespace zavik::api {

using Response = httplib::Response;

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

}  // namespace zavik::api
