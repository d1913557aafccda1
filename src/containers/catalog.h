// The node's catalog: the enabled tools of the manifest, each with the
// image names a client may write for it and whether its pinned image is
// pulled and verified now. A job names its image by one of those names;
// nothing is ever pulled because a job named it, only by an administrator's
// "zavikctl tools pull TOOL".
//
// Nothing is cached: each call reads the manifest and the image records
// again. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "containers/images.h"
#include "tools/manifest.h"

namespace zavik::containers {

// One enabled tool of the catalog.
struct CatalogEntry {
  tools::Tool Tool{};
  std::vector<std::string> Names{};  // tools::ImageNames(Tool)
  containers::Status Image{};        // StatusFor when the entry was made

  // Enabled (always, in a catalog) and its image verified.
  bool Runnable() const { return Image.Verified; }
};

struct Catalog {
  std::string ManifestPath{};
  // Every tool of the manifest, enabled or not, in the administrator's
  // order: Resolve tells a disabled tool from an unknown name.
  tools::Manifest Manifest{};
  // The enabled tools, in the manifest's order.
  std::vector<CatalogEntry> Entries{};
};

// The manifest at manifestPath (tools::Load's error unchanged) with every
// enabled tool's image checked by StatusFor: this hashes each image file.
Result<Catalog> LoadCatalog(const std::string& dataDir, const std::string& manifestPath);

// The entry whose image names (ImageNames) hold image, trimmed of white
// space, matched exactly; the first such tool of the manifest. Errors, each
// saying how an administrator fixes it, with m the manifest path:
//   `image "x" is not in this node's catalog: an administrator adds it to
//   the aliases of a tool in m, or adds the tool` (HttpStatus() 400);
//   "tool bwa is disabled in m: an administrator enables it";
//   "container for bwa is not verified: <StatusFor's reason>: an
//   administrator runs zavikctl tools pull bwa" (not pulled, or its file
//   changed since).
Result<CatalogEntry> Resolve(const Catalog& catalog, std::string_view image);

// As Resolve on a catalog loaded now, but hashing only the image of the
// tool image names; tools::Load's error unchanged.
Result<CatalogEntry> ResolveImage(const std::string& dataDir, const std::string& manifestPath,
                                  std::string_view image);

// One tool as GET /v1/tools/images answers it.
struct CatalogTool {
  std::string ID{};
  std::string Name{};
  std::string Image{};  // the pinned image as the manifest writes it
  bool Runnable = false;
  std::string Reason{};  // why not runnable; left out when runnable
  std::string SHA256{};  // the verified image's digest; left out otherwise
  std::vector<std::string> Names{};
  tools::Resources Resources{};  // left out when the manifest gives none

  bool operator==(const CatalogTool&) const = default;
};

// One image name and the tool it resolves to.
struct ImageName {
  std::string Name{};
  std::string Tool{};
  bool Runnable = false;

  bool operator==(const ImageName&) const = default;
};

// The answer of GET /v1/tools/images: the catalog's entries, and every
// name of every entry in the entries' order.
struct CatalogAnswer {
  std::string Manifest{};  // the manifest's path
  std::vector<CatalogTool> Tools{};
  std::vector<ImageName> Images{};

  bool operator==(const CatalogAnswer&) const = default;
};

CatalogAnswer Describe(const Catalog& c);

Json ToJson(const CatalogTool& t);
Result<void> FromJson(const Json& j, CatalogTool& t);
Json ToJson(const ImageName& n);
Result<void> FromJson(const Json& j, ImageName& n);
Json ToJson(const CatalogAnswer& a);
Result<void> FromJson(const Json& j, CatalogAnswer& a);

}  // namespace zavik::containers
