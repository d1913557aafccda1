/*
 * Turns the image name a job writes into a tool that may run, and lists the choices for clients.
 * LoadCatalog reads the manifest and checks the image of every enabled tool; Resolve then answers
 * from that snapshot, while ResolveImage reads the manifest itself and checks one image. Both go
 * through match and runnable, so they give the same errors in the same order: unknown name,
 * disabled tool, unverified image. Describe flattens a catalog into plain records, and the field
 * tables at the end convert those to and from JSON.
 */
#include "containers/catalog.h"

#include <algorithm>

#include "base/strings.h"

namespace zavik::containers {

namespace {

// The first tool of the manifest answering to name, or null.
const tools::Tool* named(const tools::Manifest& m, const std::string& name) {
  // Disabled tools are searched too, so that match can tell them from unknown names. The result
  // points into m.Tools and is valid only while that manifest lives unchanged.
  for (const tools::Tool& t : m.Tools) {
    std::vector<std::string> names = tools::ImageNames(t);
    if (std::find(names.begin(), names.end(), name) != names.end()) return &t;
  }
  return nullptr;
}

// Checks the image through StatusFor on every call, so call it just for tools whose status is
// needed.
CatalogEntry entryFor(const std::string& dataDir, const tools::Tool& tool) {
  return CatalogEntry{.Tool = tool, .Names = tools::ImageNames(tool),
                      .Image = StatusFor(dataDir, tool)};
}

// The tool named by image, or why there is none.
Result<const tools::Tool*> match(const tools::Manifest& m, const std::string& manifestPath,
                                 std::string_view image) {
  // A name that is blank after trimming skips the search and gets the same answer as an unknown
  // one, quoted as "".
  const std::string name(TrimSpace(image));
  const tools::Tool* tool = name.empty() ? nullptr : named(m, name);
  if (tool == nullptr) {
    // Built by hand to carry HTTP status 400: the caller wrote a wrong name. The other refusals
    // use Fail, which sets no such status.
    return Unexpected(Error(fmt::format("image {} is not in this node's catalog: an "
                                        "administrator adds it to the aliases of a tool in {}, "
                                        "or adds the tool",
                                        Quote(name), manifestPath),
                            {}, 400));
  }
  if (!tool->Enabled) {
    return Fail("tool {} is disabled in {}: an administrator enables it", tool->ID, manifestPath);
  }
  return tool;
}

// Passes a verified entry through; otherwise the reason from its status goes into the message.
Result<CatalogEntry> runnable(CatalogEntry entry) {
  if (entry.Runnable()) return entry;
  return Fail("container for {} is not verified: {}: an administrator runs zavikctl tools pull {}",
              entry.Tool.ID, entry.Image.Reason, entry.Tool.ID);
}

}  // namespace

Result<Catalog> LoadCatalog(const std::string& dataDir, const std::string& manifestPath) {
  auto manifest = tools::Load(manifestPath);
  if (!manifest) return Unexpected(manifest.error());
  // The manifest is moved in first and the loop reads it from c, since the local one has been
  // moved from.
  Catalog c{.ManifestPath = manifestPath, .Manifest = std::move(*manifest)};
  for (const tools::Tool& t : c.Manifest.Tools) {
    if (t.Enabled) c.Entries.push_back(entryFor(dataDir, t));
  }
  return c;
}

// Works on the loaded snapshot, so the image status is as old as the catalog. When a disabled tool
// comes first in the manifest and shares a name with a later enabled one, the disabled tool is
// matched and refused.
Result<CatalogEntry> Resolve(const Catalog& catalog, std::string_view image) {
  auto tool = match(catalog.Manifest, catalog.ManifestPath, image);
  if (!tool) return Unexpected(tool.error());
  for (const CatalogEntry& e : catalog.Entries) {
    if (e.Tool.ID == (*tool)->ID) return runnable(e);
  }
  return Fail("tool {} is disabled in {}: an administrator enables it", (*tool)->ID,
              catalog.ManifestPath);  // not reached: every enabled tool has an entry
}

Result<CatalogEntry> ResolveImage(const std::string& dataDir, const std::string& manifestPath,
                                  std::string_view image) {
  auto manifest = tools::Load(manifestPath);
  if (!manifest) return Unexpected(manifest.error());
  auto tool = match(*manifest, manifestPath, image);
  if (!tool) return Unexpected(tool.error());
  // The entry gets its own copy of the tool, which it needs because tool points into the local
  // manifest.
  return runnable(entryFor(dataDir, **tool));
}

CatalogAnswer Describe(const Catalog& c) {
  CatalogAnswer a{.Manifest = c.ManifestPath};
  for (const CatalogEntry& e : c.Entries) {
    // Reason and SHA256 exclude each other: a runnable tool carries its digest, any other the
    // reason.
    a.Tools.push_back(CatalogTool{.ID = e.Tool.ID,
                                  .Name = e.Tool.Name,
                                  .Image = e.Tool.Container.Image,
                                  .Runnable = e.Runnable(),
                                  .Reason = e.Runnable() ? "" : e.Image.Reason,
                                  .SHA256 = e.Runnable() ? e.Image.SHA256 : "",
                                  .Names = e.Names,
                                  .Resources = e.Tool.Resources});
  }
  // A name two tools answer to resolves to the first; only that one is
  // listed.
  for (const CatalogEntry& e : c.Entries) {
    for (const std::string& n : e.Names) {
      // The lookup finds at least this entry's own tool, as the names were derived from the same
      // manifest. It covers disabled tools as well, so a name that a disabled tool claims first is
      // not listed, in line with Resolve refusing it.
      if (named(c.Manifest, n)->ID != e.Tool.ID) continue;
      a.Images.push_back(ImageName{.Name = n, .Tool = e.Tool.ID, .Runnable = e.Runnable()});
    }
  }
  return a;
}

// One table drives both Encode and Decode, so a field added here is written and read alike. Fields
// marked kOmitEmpty are left out of the JSON when empty.
constexpr RecordFields kCatalogToolFields{
    "CatalogTool",
    Field{"id", &CatalogTool::ID},
    Field{"name", &CatalogTool::Name},
    Field{"image", &CatalogTool::Image},
    Field{"runnable", &CatalogTool::Runnable},
    Field{"reason", &CatalogTool::Reason, FieldRule::kOmitEmpty},
    Field{"sha256", &CatalogTool::SHA256, FieldRule::kOmitEmpty},
    Field{"names", &CatalogTool::Names},
    Field{"resources", &CatalogTool::Resources, FieldRule::kOmitEmpty},
};

Json ToJson(const CatalogTool& t) { return kCatalogToolFields.Encode(t); }

Result<void> FromJson(const Json& j, CatalogTool& t) { return kCatalogToolFields.Decode(j, t); }

constexpr RecordFields kImageNameFields{
    "ImageName",
    Field{"name", &ImageName::Name},
    Field{"tool", &ImageName::Tool},
    Field{"runnable", &ImageName::Runnable},
};

Json ToJson(const ImageName& n) { return kImageNameFields.Encode(n); }

Result<void> FromJson(const Json& j, ImageName& n) { return kImageNameFields.Decode(j, n); }

constexpr RecordFields kCatalogAnswerFields{
    "CatalogAnswer",
    Field{"manifest", &CatalogAnswer::Manifest},
    Field{"tools", &CatalogAnswer::Tools},
    Field{"images", &CatalogAnswer::Images},
};

Json ToJson(const CatalogAnswer& a) { return kCatalogAnswerFields.Encode(a); }

Result<void> FromJson(const Json& j, CatalogAnswer& a) {
  return kCatalogAnswerFields.Decode(j, a);
}

}  // namespace zavik::containers
