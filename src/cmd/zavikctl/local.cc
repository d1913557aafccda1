/*
 * Passes the caller's environment on to hardware and tool detection; tools are looked for only
 * once their manifest has loaded.
 */
#include "cmd/zavikctl/local.h"

#include "tools/manifest.h"

namespace zavik::ctl {

hardware::Info LocalHardware(const sys::Env& env) { return hardware::Detect(env); }

Result<std::vector<tools::Status>> LocalTools(const std::string& manifest_path,
                                              const sys::Env& env) {
  auto manifest = tools::Load(manifest_path);
  if (!manifest) return Unexpected(manifest.error());
  return tools::Detect(*manifest, env);
}

}  // namespace zavik::ctl
