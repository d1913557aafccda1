// The pinned container images of the tools: pulled with Apptainer into the
// "containers" storage role, recorded with their size and SHA-256 digest in
// "container-images.json" in the data directory, and verified against that
// record at every use. Jobs, the self-test and the local API use an image
// only while StatusFor reports it verified.
//
// Nothing is cached: every operation reads the records file and hashes the
// image file afresh. All operations may run on any thread. Pulls of one tool
// never overlap (a second pull of it waits for the first), and every update
// of the records file is a load-modify-save under one process-wide lock, so
// pulls of different tools at the same time keep all their records. The file
// is replaced atomically; readers never see a half-written one.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/env.h"
#include "tools/manifest.h"

namespace zavik::containers {

inline constexpr char kRecordsFile[] = "container-images.json";
inline constexpr char kRuntimeApptainer[] = "apptainer";

// One pulled image.
struct ImageRecord {
  std::string ToolID{};
  std::string ToolName{};  // the tool's name at pull time
  std::string Source{};    // the pinned source pulled, trimmed
  std::string Version{};   // the container version at pull time
  std::string Path{};      // absolute path of the image file
  std::string SHA256{};    // 64 lower-case hexadecimal digits
  int64_t SizeBytes = 0;
  Time PulledAt = kZeroTime;  // end of the pull, UTC
  std::string Runtime{};      // always "apptainer"

  bool operator==(const ImageRecord&) const = default;
};

// Tool ID to that tool's record; written with members in ascending byte
// order of the ID.
using RecordMap = std::map<std::string, ImageRecord>;

// The verdict on one tool's image.
struct Status {
  std::string ToolID{};
  bool Pinned = false;    // the manifest pins an image
  bool Cached = false;    // a record exists and its image file exists
  bool Verified = false;  // the file still has the recorded size and digest
  std::string Reason{};   // why it is not verified; empty when verified
  std::string Source{};   // the manifest's image, exactly as written there
  std::string Path{};     // from the record
  std::string SHA256{};   // from the record
  int64_t SizeBytes = 0;  // from the record

  bool operator==(const Status&) const = default;
};

Json ToJson(const ImageRecord& r);
Result<void> FromJson(const Json& j, ImageRecord& r);
Json ToJson(const Status& s);
Result<void> FromJson(const Json& j, Status& s);

// The first tool whose ID equals id exactly; else "unknown tool %q".
Result<tools::Tool> FindTool(const tools::Manifest& manifest, const std::string& id);

// The records in dataDir. A missing file, or one holding null, gives an
// empty map; other read errors and decoding errors are returned.
Result<RecordMap> LoadRecords(const std::string& dataDir);

// Never fails; every problem is told by Reason, the first that applies:
// "container image is not pinned in the tool manifest", a LoadRecords
// error, "container is not cached", "cached image is unavailable: <stat
// error>", "cached image size changed", a read error while hashing,
// "cached image checksum mismatch". The size is compared before hashing.
// The record's source is not compared with the manifest's image.
Status StatusFor(const std::string& dataDir, const tools::Tool& tool);

// The tool's record when its image is verified now (this hashes the whole
// image file); else "container for %s is not verified: %s" (tool ID,
// reason).
Result<ImageRecord> ImageFor(const std::string& dataDir, const tools::Tool& tool);

// The one lookup of a tool's image before it is used: FindTool in the
// manifest, then ImageFor; the first error as they give it.
Result<ImageRecord> VerifiedImage(const std::string& dataDir, const tools::Manifest& manifest,
                                  const std::string& toolID);
// As VerifiedImage with the manifest read from manifestPath first
// (tools::Load's error as it gives it).
Result<ImageRecord> LoadVerifiedImage(const std::string& dataDir, const std::string& manifestPath,
                                      const std::string& toolID);

// Pulls the tool's pinned image again (even when a verified one exists)
// into the "containers" role as <safe ID>-<safe version or "pinned">.sif,
// through <...>.partial.sif, then records its size and digest and returns
// the new record. Errors, nothing recorded:
//   `unknown tool "x"`, "tool x is disabled",
//   "tool x does not yet have a pinned container image",
//   `unsupported container source "..."`, the registry check's errors for
//   images on Quay, "apptainer is required; install it before pulling tool
//   containers", a RoleStatuses error, "containers storage is not
//   ready/verified: <reason>", "cache storage is not ready/verified:
//   <reason>", directory creation errors, and
//   "apptainer pull failed: <process error>: <output trimmed to its last
//   1200 bytes>" (the partial file is removed; the previous record and its
//   image are untouched).
// Errors after the image was renamed into place (hashing, the records file)
// leave the image file where it is. Stopping the token kills Apptainer.
//
// The registry check applies to sources "docker://<host>/..." without
// "@sha256:", where host is env.settings.quay_host: the tag must be explicit
// and listed as active by the tag API under env.settings.quay_api_url. Its
// errors:
// "Quay source must use an explicit tag or digest: <source>",
// "cannot verify pinned Quay tag <tag>: <transport error>",
// "cannot verify pinned Quay tag <tag>: registry HTTP <status>",
// "cannot parse Quay tag response: <decode error>",
// "pinned container tag is not published in Quay: <source>".
// The second, third and fourth are the registry's failures: they answer
// IsRegistryFailure, and a pull asked again later may go through.
Result<ImageRecord> Pull(std::stop_token stop, const std::string& dataDir,
                         const tools::Manifest& manifest, const std::string& toolID,
                         const sys::Env& env);

// True for an error of Pull that the registry caused: its tag API could not
// be reached or did not answer, answered an HTTP error, or answered
// something other than a list of tags. The request may have been sound.
bool IsRegistryFailure(const Error& err);

}  // namespace zavik::containers
