#include "cmd/zavikctl/local.h"

#include "tools/manifest.h"

namespace zavik::ctl {

hardware::Info LocalHardware() { return hardware::Detect(); }

Result<std::vector<tools::Status>> LocalTools(const std::string& manifest_path) {
  auto manifest = tools::Load(manifest_path);
  if (!manifest) return Unexpected(manifest.error());
  return tools::Detect(*manifest);
}

}  // namespace zavik::ctl
