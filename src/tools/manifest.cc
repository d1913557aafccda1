/*
 * Converts the tool manifest between JSON and its structs, and checks the rules that field
 * decoding alone does not express. One field table per record type drives both ToJson and
 * FromJson, and the tables build on each other: a reservation sits in resources, resources in a
 * tool, tools in the manifest. Load reads the file, decodes it and then validates it, so a caller
 * gets a manifest only when all three steps succeed. Validation relies on ImageNames for the names
 * a tool answers to, and NeedsNetwork runs the whole of Load on each call.
 */
#include "tools/manifest.h"

#include <algorithm>

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::tools {

// The key strings are the file format: renaming one changes what is read as well as what is
// written.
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

constexpr RecordFields kReservationFields{
    "Reservation",
    Field{"threads", &Reservation::Threads, FieldRule::kOmitEmpty},
    Field{"memory_bytes", &Reservation::MemoryBytes, FieldRule::kOmitEmpty},
    Field{"storage_bytes", &Reservation::StorageBytes, FieldRule::kOmitEmpty},
};

Json ToJson(const Reservation& r) { return kReservationFields.Encode(r); }

Result<void> FromJson(const Json& j, Reservation& r) { return kReservationFields.Decode(j, r); }

constexpr RecordFields kResourcesFields{
    "Resources",
    Field{"default", &Resources::Default, FieldRule::kOmitEmpty},
    Field{"minimum", &Resources::Minimum, FieldRule::kOmitEmpty},
};

Json ToJson(const Resources& r) { return kResourcesFields.Encode(r); }

Result<void> FromJson(const Json& j, Resources& r) { return kResourcesFields.Decode(j, r); }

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
    Field{"aliases", &Tool::Aliases, FieldRule::kOmitEmpty},
    Field{"resources", &Tool::Resources, FieldRule::kOmitEmpty},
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

namespace {

std::string_view withoutTransport(std::string_view image) {
  if (HasPrefix(image, "docker://")) image.remove_prefix(9);
  return image;
}

Result<void> checkResources(const Tool& t) {
  const Reservation& d = t.Resources.Default;
  const Reservation& m = t.Resources.Minimum;
  if (d.Threads < 0) return Fail("tool {}: resources.default.threads is negative", t.ID);
  if (m.Threads < 0) return Fail("tool {}: resources.minimum.threads is negative", t.ID);
  // A default of 0 counts as unset and passes any minimum: with a minimum of 4, a default of 0 or
  // 4 passes and 2 fails.
  if (d.Threads != 0 && d.Threads < m.Threads) {
    return Fail("tool {}: resources.default.threads of {} is below its minimum of {}", t.ID,
                d.Threads, m.Threads);
  }
  // Byte amounts are unsigned, so unlike threads they need no negative check; key only names the
  // field in the message.
  auto bytes = [&](std::string_view key, uint64_t def, uint64_t min) -> Result<void> {
    if (def != 0 && def < min) {
      return Fail("tool {}: resources.default.{} of {} is below its minimum of {}", t.ID, key,
                  FormatExactBytes(def), FormatExactBytes(min));
    }
    return {};
  };
  if (auto r = bytes("memory_bytes", d.MemoryBytes, m.MemoryBytes); !r) return r;
  return bytes("storage_bytes", d.StorageBytes, m.StorageBytes);
}

}  // namespace

std::vector<std::string> ImageNames(const Tool& tool) {
  std::vector<std::string> names;
  auto add = [&](std::string_view name) {
    std::string n(TrimSpace(name));
    // An image written without the transport is added twice by the calls below; this check keeps
    // one copy and also drops blank names.
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end()) return;
    names.push_back(std::move(n));
  };
  add(tool.ID);
  add(tool.Container.Image);
  // Trimming comes first because a leading space would hide the prefix.
  add(withoutTransport(TrimSpace(tool.Container.Image)));
  for (const std::string& a : tool.Aliases) add(a);
  return names;
}

Result<void> Validate(const Manifest& m) {
  for (const Tool& t : m.Tools) {
    for (const std::string& a : t.Aliases) {
      // Trimmed as ImageNames trims, otherwise a padded alias would slip past the exact
      // comparison.
      const std::string name(TrimSpace(a));
      if (name.empty()) continue;
      for (const Tool& other : m.Tools) {
        // A tool's own names include its aliases, so comparing it with itself would reject every
        // alias that is not blank.
        if (other.ID == t.ID) continue;
        std::vector<std::string> names = ImageNames(other);
        if (std::find(names.begin(), names.end(), name) != names.end()) {
          return Fail("alias {} of tool {} also names tool {}: each image name belongs to one "
                      "tool",
                      Quote(name), t.ID, other.ID);
        }
      }
    }
    if (auto r = checkResources(t); !r) return r;
  }
  return {};
}

Result<Manifest> Load(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return Unexpected(text.error());
  Manifest m;
  if (auto r = DecodeRecord(*text, m); !r) return Unexpected(r.error());
  if (auto r = Validate(m); !r) return Unexpected(r.error());
  return m;
}

// False also covers a manifest that fails to load and an ID that is not listed, so it does not
// prove that the tool works offline.
bool NeedsNetwork(const std::string& path, const std::string& toolID) {
  auto m = Load(path);
  if (!m) return false;
  for (const Tool& t : m->Tools) {
    if (t.ID == toolID) return t.Network;
  }
  return false;
}

}  // namespace zavik::tools
