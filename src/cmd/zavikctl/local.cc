#include "cmd/zavikctl/local.h"

#include "hardware/hardware.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::ctl {

Result<Json> LocalHardware() { return hardware::ToJson(hardware::Detect()); }

Result<Json> LocalTools(const std::string& manifest_path) {
  auto manifest = tools::Load(manifest_path);
  if (!manifest) return Unexpected(manifest.error());
  Json out = Json::array();
  for (const auto& status : tools::Detect(*manifest)) {
    out.push_back(tools::ToJson(status));
  }
  return out;
}

}  // namespace zavik::ctl
