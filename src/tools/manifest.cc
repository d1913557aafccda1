#include "tools/manifest.h"

#include "sys/file.h"

namespace zavik::tools {

Json ToJson(const Container& c) {
  return ObjectWriter()
      .Add("provider", c.Provider)
      .AddOmitEmpty("package", c.Package)
      .AddOmitEmpty("image", c.Image)
      .AddOmitEmpty("version", c.Version)
      .Take();
}

Result<void> FromJson(const Json& j, Container& c) {
  return ObjectReader(j, "Container")
      .Read("provider", c.Provider)
      .Read("package", c.Package)
      .Read("image", c.Image)
      .Read("version", c.Version)
      .Done();
}

Json ToJson(const Accelerators& a) {
  return ObjectWriter()
      .Add("cpu", a.CPU)
      .AddOmitEmpty("cuda", a.CUDA)
      .AddOmitEmpty("rocm", a.ROCm)
      .Take();
}

Result<void> FromJson(const Json& j, Accelerators& a) {
  return ObjectReader(j, "Accelerators")
      .Read("cpu", a.CPU)
      .Read("cuda", a.CUDA)
      .Read("rocm", a.ROCm)
      .Done();
}

Json ToJson(const Tool& t) {
  return ObjectWriter()
      .Add("id", t.ID)
      .Add("name", t.Name)
      .AddOmitEmpty("executables", t.Executables)
      .AddOmitEmpty("probe", t.Probe)
      .Add("category", t.Category)
      .Add("enabled", t.Enabled)
      .Add("open_source", t.OpenSource)
      .AddOmitEmpty("homepage", t.Homepage)
      .Add("container", t.Container)
      .Add("accelerators", t.Accelerators)
      .Take();
}

Result<void> FromJson(const Json& j, Tool& t) {
  return ObjectReader(j, "Tool")
      .Read("id", t.ID)
      .Read("name", t.Name)
      .Read("executables", t.Executables)
      .Read("probe", t.Probe)
      .Read("category", t.Category)
      .Read("enabled", t.Enabled)
      .Read("open_source", t.OpenSource)
      .Read("homepage", t.Homepage)
      .Read("container", t.Container)
      .Read("accelerators", t.Accelerators)
      .Done();
}

Json ToJson(const Manifest& m) {
  return ObjectWriter().Add("version", m.Version).Add("tools", m.Tools).Take();
}

Result<void> FromJson(const Json& j, Manifest& m) {
  return ObjectReader(j, "Manifest").Read("version", m.Version).Read("tools", m.Tools).Done();
}

Result<Manifest> Load(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return Unexpected(text.error());
  Manifest m;
  if (auto r = DecodeRecord(*text, m); !r) return Unexpected(r.error());
  return m;
}

}  // namespace zavik::tools
