#include "tools/manifest.h"

#include "sys/file.h"

namespace zavik::tools {

constexpr RecordFields kContainerFields{
    "Container",
    Field{"provider", &Container::Provider},
    Field{"package", &Container::Package, FieldRule::kOmitEmpty},
    Field{"image", &Container::Image, FieldRule::kOmitEmpty},
    Field{"version", &Container::Version, FieldRule::kOmitEmpty},
};

Json ToJson(const Container& c) { return kContainerFields.Encode(c); }

Result<void> FromJson(const Json& j, Container& c) { return kContainerFields.Decode(j, c); }

constexpr RecordFields kAcceleratorsFields{
    "Accelerators",
    Field{"cpu", &Accelerators::CPU},
    Field{"cuda", &Accelerators::CUDA, FieldRule::kOmitEmpty},
    Field{"rocm", &Accelerators::ROCm, FieldRule::kOmitEmpty},
};

Json ToJson(const Accelerators& a) { return kAcceleratorsFields.Encode(a); }

Result<void> FromJson(const Json& j, Accelerators& a) { return kAcceleratorsFields.Decode(j, a); }

constexpr RecordFields kToolFields{
    "Tool",
    Field{"id", &Tool::ID},
    Field{"name", &Tool::Name},
    Field{"executables", &Tool::Executables, FieldRule::kOmitEmpty},
    Field{"probe", &Tool::Probe, FieldRule::kOmitEmpty},
    Field{"category", &Tool::Category},
    Field{"enabled", &Tool::Enabled},
    Field{"open_source", &Tool::OpenSource},
    Field{"homepage", &Tool::Homepage, FieldRule::kOmitEmpty},
    Field{"container", &Tool::Container},
    Field{"accelerators", &Tool::Accelerators},
    Field{"network", &Tool::Network, FieldRule::kOmitEmpty},
};

Json ToJson(const Tool& t) { return kToolFields.Encode(t); }

Result<void> FromJson(const Json& j, Tool& t) { return kToolFields.Decode(j, t); }

constexpr RecordFields kManifestFields{
    "Manifest",
    Field{"version", &Manifest::Version},
    Field{"tools", &Manifest::Tools},
};

Json ToJson(const Manifest& m) { return kManifestFields.Encode(m); }

Result<void> FromJson(const Json& j, Manifest& m) { return kManifestFields.Decode(j, m); }

Result<Manifest> Load(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return Unexpected(text.error());
  Manifest m;
  if (auto r = DecodeRecord(*text, m); !r) return Unexpected(r.error());
  return m;
}

bool NeedsNetwork(const std::string& path, const std::string& toolID) {
  auto m = Load(path);
  if (!m) return false;
  for (const Tool& t : m->Tools) {
    if (t.ID == toolID) return t.Network;
  }
  return false;
}

}  // namespace zavik::tools
