// The daemon's own detection code, run on the machine of the utility, for
// the commands that work without the daemon.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zavik::ctl {

// The hardware inventory of "/", as the daemon's GET /v1/hardware writes it.
Result<Json> LocalHardware();

// The tool manifest at manifest_path, loaded and detected on this machine:
// the list of tool statuses as GET /v1/tools writes it. A manifest that
// cannot be loaded gives the loader's error unchanged.
Result<Json> LocalTools(const std::string& manifest_path);

}  // namespace zavik::ctl
