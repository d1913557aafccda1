// The tool manifest: which tools the node offers, how to recognise a copy
// installed on the host, and which container image is pinned for each.
//
// The administrator writes the manifest as one JSON file, named by the
// configuration's "tools_manifest". Nothing here keeps state: every user
// loads the file again, so an edited manifest takes effect at once.
// All functions are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zavik::tools {

// The pinned container image of a tool.
struct Container {
  std::string Provider{};  // where the image comes from; reported only
  std::string Package{};   // package name within the provider; reported only
  // The source handed to Apptainer ("docker://...", "oras://...",
  // "library://...", with an explicit tag or digest); empty when no image
  // is pinned.
  std::string Image{};
  // The tool version inside the image; part of the image file name.
  std::string Version{};

  bool operator==(const Container&) const = default;
};

// What hardware a tool can use; reported only.
struct Accelerators {
  bool CPU = false;
  bool CUDA = false;
  bool ROCm = false;

  bool operator==(const Accelerators&) const = default;
};

// The figures of one reservation; 0 means not given.
struct Reservation {
  int64_t Threads = 0;
  uint64_t MemoryBytes = 0;
  uint64_t StorageBytes = 0;

  bool operator==(const Reservation&) const = default;
};

// What a job of the tool reserves when its request leaves a figure out
// (Default), and the least it may reserve (Minimum): a request below a
// figure of Minimum is refused, since the tool would be killed for it.
struct Resources {
  Reservation Default{};
  Reservation Minimum{};

  bool operator==(const Resources&) const = default;
};

struct Tool {
  std::string ID{};  // unique in the manifest, compared case-sensitively
  std::string Name{};
  // Names (or paths) whose presence on PATH means the tool is installed.
  std::vector<std::string> Executables{};
  // A command and its arguments; exit status 0 means the tool is installed.
  std::vector<std::string> Probe{};
  std::string Category{};
  // A disabled tool is never detected and its container is never pulled.
  bool Enabled = false;
  bool OpenSource = false;
  std::string Homepage{};
  tools::Container Container{};
  tools::Accelerators Accelerators{};
  // The tool's runs may reach the network (written "network": true). By
  // default they run in a network namespace of their own with only a
  // loopback of their own: nothing on the host, the node's local API
  // included, can be reached from inside.
  bool Network = false;
  // More image names a client may write for this tool's image, besides
  // its ID and its pinned image with or without "docker://" (see
  // ImageNames). Each names one tool only.
  std::vector<std::string> Aliases{};
  tools::Resources Resources{};

  bool operator==(const Tool&) const = default;
};

// The whole manifest file.
struct Manifest {
  int64_t Version = 0;  // passed on, never checked
  // In the administrator's order; every report keeps this order. Empty (and
  // written as []) when the file has no "tools".
  std::vector<Tool> Tools{};

  bool operator==(const Manifest&) const = default;
};

Json ToJson(const Container& c);
Result<void> FromJson(const Json& j, Container& c);
Json ToJson(const Accelerators& a);
Result<void> FromJson(const Json& j, Accelerators& a);
Json ToJson(const Reservation& r);
Result<void> FromJson(const Json& j, Reservation& r);
Json ToJson(const Resources& r);
Result<void> FromJson(const Json& j, Resources& r);
Json ToJson(const Tool& t);
Result<void> FromJson(const Json& j, Tool& t);
Json ToJson(const Manifest& m);
Result<void> FromJson(const Json& j, Manifest& m);

// The image names that resolve to tool, each trimmed of white space, in
// this order and without repeats: its ID, its pinned image as written, the
// same without "docker://", then its aliases. Empty names are left out.
std::vector<std::string> ImageNames(const Tool& tool);

// The checks of a decoded manifest, the first failure told:
//   "alias \"x\" of tool A also names tool B: each image name belongs to
//   one tool" for an alias among another tool's ImageNames (its ID, its
//   image or its aliases);
//   "tool T: resources.default.threads is negative" (and minimum);
//   "tool T: resources.default.memory_bytes of 512 MiB is below its
//   minimum of 1 GiB" (and threads, storage_bytes).
// Two tools whose IDs or pinned images coincide are not refused here; the
// name then resolves to the first of them.
Result<void> Validate(const Manifest& m);

// Reads, decodes and validates the manifest at path. Unknown keys are
// ignored and keys match without regard to case. A read error (IsNotFound()
// for a missing file), a decoding error or a Validate error is returned
// unchanged, with no context added: callers add their own.
Result<Manifest> Load(const std::string& path);

// Whether runs of the tool toolID may reach the network: true only when the
// manifest at path loads and its first tool whose ID equals toolID exactly
// says "network": true. Every failure (the file unreadable or undecodable,
// no such tool) gives false, the safe side: such a run is given no network.
bool NeedsNetwork(const std::string& path, const std::string& toolID);

}  // namespace zavik::tools
