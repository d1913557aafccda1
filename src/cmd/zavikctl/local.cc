#include "cmd/zavikctl/local.h"

#include "hardware/hardware.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::ctl {

Result<Json> LocalHardware() { return ::zavik::hardware::ToJson(::zavik::hardware::Detect()); }

Result<Json> LocalTools(const std::string& manifest_path) {
  auto manifest = ::zavik::tools::Load(manifest_path);
  if (!manifest) return Unexpected(manifest.error());
  Json out = Json::array();
  for (const auto& status : ::zavik::tools::Detect(*manifest)) {
    out.push_back(::zavik::tools::ToJson(status));
  }
  return out;
}

}  // namespace zavik::ctl
