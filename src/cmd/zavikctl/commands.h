// The utility's top-level commands. Each takes the arguments after its own
// name and returns the exit status; failures end the program through fatal
// (status 1) or, for option errors, with status 2.
#pragma once

#include "cmd/zavikctl/app.h"

namespace zavik::ctl {

// Node: status, hardware [--local], software [--local], catalog, runtime,
// config, version.
int runStatus(const Args& args);
int runHardware(const Args& args);
int runSoftware(const Args& args);
int runCatalog(const Args& args);
int runRuntime(const Args& args);
int runConfig(const Args& args);
int runVersion(const Args& args);

// Storage selection, roles, mounts, devices; the resource policy.
int runStorage(const Args& args);
int runResources(const Args& args);

// Jobs, tool containers, workspaces.
int runJobs(const Args& args);
int runTools(const Args& args);
int runWorkspace(const Args& args);

// Network: pairing, registration state, remote job mappings.
int runRegister(const Args& args);
int runRegistration(const Args& args);
int runRemote(const Args& args);

}  // namespace zavik::ctl
