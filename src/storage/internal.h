// Helpers shared by the files of this package and exercised by its tests.
// Not for use outside src/storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zavik::storage::internal {

// True when path equals root or lies below it. A root of exactly "/" holds
// every non-empty path that begins with "/"; otherwise trailing "/" of root
// are ignored. Pure text comparison, no filesystem access.
bool pathWithin(std::string_view path, std::string_view root);

// Decodes the mount table's escapes "\040", "\011", "\012" and "\134" in one
// left-to-right pass; nothing else is decoded.
std::string unescapeMount(std::string_view s);

// A value of lsblk's JSON as text: "" for missing or null, a string as is,
// anything else in its plain textual form (8 gives "8", true gives "true").
std::string str(const Json* v);

// A value of lsblk's JSON as a byte count: a number without its fraction, a
// string of decimal digits (beyond 64 bits: the largest value); anything
// else, and a negative number, gives 0.
uint64_t number(const Json* v);

// The lock held while the data directory's storage files are rewritten.
std::mutex& stateMutex();

// Counts the changes of the stored selections (stepped before a new one is
// inspected and before each rewrite of the files): a MountCache entry found
// under another count is stale.
std::atomic<uint64_t>& selectionGeneration();

}  // namespace zavik::storage::internal
