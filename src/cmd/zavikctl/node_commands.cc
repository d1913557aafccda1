// status, hardware, software, catalog, runtime, config and version.
#include <fmt/format.h>

#include "base/version.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/local.h"
#include "cmd/zavikctl/output.h"

namespace zavik::ctl {

namespace {

// The hardware inventory as the report shows it.
struct GPUView {
  std::string Vendor;
  std::string Model;
  uint64_t MemoryBytes = 0;
};

struct HardwareView {
  std::string OS, Architecture, Kernel, Hostname, CPUModel;
  int64_t PhysicalCores = 0;
  int64_t LogicalCPUs = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageTotalBytes = 0;
  uint64_t StorageFreeBytes = 0;
  std::vector<GPUView> GPUs;
};

Result<void> FromJson(const Json& j, GPUView& g) {
  return ObjectReader(j, "GPU")
      .Read("vendor", g.Vendor)
      .Read("model", g.Model)
      .Read("memory_bytes", g.MemoryBytes)
      .Done();
}

Result<void> FromJson(const Json& j, HardwareView& h) {
  return ObjectReader(j, "Info")
      .Read("os", h.OS)
      .Read("architecture", h.Architecture)
      .Read("kernel", h.Kernel)
      .Read("hostname", h.Hostname)
      .Read("cpu_model", h.CPUModel)
      .Read("physical_cores", h.PhysicalCores)
      .Read("logical_cpus", h.LogicalCPUs)
      .Read("memory_bytes", h.MemoryBytes)
      .Read("storage_total_bytes", h.StorageTotalBytes)
      .Read("storage_free_bytes", h.StorageFreeBytes)
      .Read("gpus", h.GPUs)
      .Done();
}

// A manifest tool, as far as the tables show it.
struct ContainerView {
  std::string Provider, Package;
};

struct ToolView {
  std::string ID, Name, Category;
  bool Enabled = false;
  ContainerView Container;
};

struct ToolStatusView {
  ToolView Tool;
  bool Available = false;
  std::string Path;
};

struct ManifestView {
  int64_t Version = 0;
  std::vector<ToolView> Tools;
};

Result<void> FromJson(const Json& j, ContainerView& c) {
  return ObjectReader(j, "Container")
      .Read("provider", c.Provider)
      .Read("package", c.Package)
      .Done();
}

Result<void> FromJson(const Json& j, ToolView& t) {
  return ObjectReader(j, "Tool")
      .Read("id", t.ID)
      .Read("name", t.Name)
      .Read("category", t.Category)
      .Read("enabled", t.Enabled)
      .Read("container", t.Container)
      .Done();
}

Result<void> FromJson(const Json& j, ToolStatusView& s) {
  return ObjectReader(j, "Status")
      .Read("tool", s.Tool)
      .Read("available", s.Available)
      .Read("path", s.Path)
      .Done();
}

Result<void> FromJson(const Json& j, ManifestView& m) {
  return ObjectReader(j, "Manifest").Read("version", m.Version).Read("tools", m.Tools).Done();
}

void printHardwareReport(std::FILE* stream, const HardwareView& h) {
  std::string out;
  out += fmt::format("OS:            {}/{}\n", Printable(h.OS), Printable(h.Architecture));
  out += fmt::format("Kernel:        {}\n", Printable(h.Kernel));
  out += fmt::format("Hostname:      {}\n", Printable(h.Hostname));
  out += fmt::format("CPU:           {}\n", Printable(h.CPUModel));
  out += fmt::format("Physical cores:{}\n", h.PhysicalCores);
  out += fmt::format("Logical CPUs:  {}\n", h.LogicalCPUs);
  out += fmt::format("Memory:        {}\n", HumanGiB(h.MemoryBytes));
  out += fmt::format("Storage total: {}\n", HumanGiB(h.StorageTotalBytes));
  out += fmt::format("Storage free:  {}\n", HumanGiB(h.StorageFreeBytes));
  if (h.GPUs.empty()) out += "GPU:           none detected\n";
  for (size_t i = 0; i < h.GPUs.size(); ++i) {
    const GPUView& g = h.GPUs[i];
    std::string vram =
        g.MemoryBytes != 0 ? " | VRAM " + HumanGiB(g.MemoryBytes) : std::string();
    out += fmt::format("GPU {}:         {} \u2014 {}{}\n", i + 1, Printable(g.Vendor), Printable(g.Model), vram);
  }
  Print(stream, out);
}

void printToolTable(std::FILE* stream, const std::vector<ToolStatusView>& statuses) {
  std::string out =
      fmt::format("{} {} {} {}\n", Pad("ID", 16), Pad("NAME", 28), Pad("STATUS", 10), "PATH");
  for (const auto& s : statuses) {
    std::string_view word = !s.Tool.Enabled ? "DISABLED" : s.Available ? "READY" : "MISSING";
    out += fmt::format("{} {} {} {}\n", Pad(s.Tool.ID, 16), Pad(s.Tool.Name, 28), Pad(word, 10),
                       s.Path);
  }
  Print(stream, out);
}

bool isLocal(const Args& args) { return !args.empty() && args[0] == "--local"; }

// The daemon's answer at url as one JSON document; errors carry the
// prefixes the command shows.
Outcome<Json> daemonDocument(const std::string& url, std::string_view parse_prefix) {
  auto body = get(url);
  if (!body) return fail("zAvik Server is not responding: " + body.error().message());
  auto parsed = parseBody(*body);
  if (!parsed) return fail(std::string(parse_prefix) + parsed.error().message());
  return *std::move(parsed);
}

}  // namespace

Status runStatus(const Args&, const Streams& io) {
  if (auto r = showGET(io.out, "/v1/status"); !r) return std::unexpected(r.error());
  return 0;
}

Status runRuntime(const Args&, const Streams& io) {
  if (auto r = showGET(io.out, "/v1/runtime"); !r) return std::unexpected(r.error());
  return 0;
}

Status runVersion(const Args&, const Streams& io) {
  Print(io.out, fmt::format("zavikctl {}\n", kVersion));
  return 0;
}

Status runConfig(const Args&, const Streams& io) {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  Print(io.out, EncodeIndented(config::ToJson(*cfg)));
  return 0;
}

Status runHardware(const Args& args, const Streams& io) {
  Json doc;
  if (isLocal(args)) {
    auto local = LocalHardware();
    if (!local) return fail(local.error().message());
    doc = *std::move(local);
  } else {
    auto url = daemonURL("/v1/hardware");
    if (!url) return std::unexpected(url.error());
    auto got = daemonDocument(*url, "invalid hardware response: ");
    if (!got) return std::unexpected(got.error());
    doc = *std::move(got);
  }
  HardwareView info;
  if (auto r = DecodeValue(doc, info, ""); !r) {
    return fail("invalid hardware response: " + r.error().message());
  }
  printHardwareReport(io.out, info);
  return 0;
}

Status runSoftware(const Args& args, const Streams& io) {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  Json doc;
  if (isLocal(args)) {
    auto local = LocalTools(cfg->ToolsManifest);
    if (!local) return fail(local.error().message());
    doc = *std::move(local);
  } else {
    auto got = daemonDocument("http://" + cfg->ListenAddress + "/v1/tools", "");
    if (!got) return std::unexpected(got.error());
    doc = *std::move(got);
  }
  std::vector<ToolStatusView> statuses;
  if (auto r = DecodeValue(doc, statuses, ""); !r) return fail(r.error().message());
  printToolTable(io.out, statuses);
  return 0;
}

Status runCatalog(const Args&, const Streams& io) {
  auto url = daemonURL("/v1/catalog");
  if (!url) return std::unexpected(url.error());
  auto body = get(*url);
  if (!body) return fail(body.error().message());
  ManifestView manifest;
  if (!decodeBody(*body, manifest)) return fail("invalid catalog response");
  std::string out = fmt::format("zAvik Tool Catalog \u2014 {} tools\n\n", manifest.Tools.size());
  out += fmt::format("{} {} {} {}\n", Pad("ID", 16), Pad("NAME", 28), Pad("CATEGORY", 22),
                     Pad("CONTAINER", 12));
  for (const auto& t : manifest.Tools) {
    std::string container = t.Container.Provider;
    if (!t.Container.Package.empty()) container += "/" + t.Container.Package;
    out += fmt::format("{} {} {} {}\n", Pad(t.ID, 16), Pad(t.Name, 28), Pad(t.Category, 22),
                       Pad(container, 12));
  }
  Print(io.out, out);
  return 0;
}

}  // namespace zavik::ctl
