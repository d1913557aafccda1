// The daemon's own detection code, run on the machine of the utility, for
// the commands that work without the daemon.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "hardware/hardware.h"
#include "tools/detect.h"

namespace zavik::ctl {

// The hardware inventory of "/", as the daemon's GET /v1/hardware reports it.
hardware::Info LocalHardware(const sys::Env& env);

// The tool manifest at manifest_path, loaded and detected on this machine,
// as the daemon's GET /v1/tools reports it. A manifest that cannot be
// loaded gives the loader's error unchanged.
Result<std::vector<tools::Status>> LocalTools(const std::string& manifest_path,
                                              const sys::Env& env);

}  // namespace zavik::ctl
