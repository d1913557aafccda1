// Helpers shared by the files of this package, its tests and its benchmark.
// Not for use outside src/containers.
#pragma once

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "containers/images.h"

namespace zavik::containers::internal {

// The most of a registry answer that is read.
inline constexpr size_t kMaxRegistryBody = 1 << 20;

// Every maximal run of characters other than ASCII letters, digits, '.',
// '_' and '-' replaced by one '_', then '.', '_' and '-' removed from both
// ends. "1.0/rc 2" gives "1.0_rc_2".
std::string safeName(std::string_view s);

// "<safeName(tool ID)>-<safeName(version) or "pinned">.sif".
std::string imageFileName(std::string_view toolID, std::string_view version);

// The final path with its ending ".sif" replaced by ".partial.sif".
std::string partialPath(const std::string& finalPath);

// Replaces the records file with records (members in ascending byte order of
// the tool ID, two-space indent, final newline, mode 0640), creating dataDir
// (0750) first. REQUIRES: recordsMutex() held.
Result<void> saveRecords(const std::string& dataDir, const RecordMap& records);

// Held for every load-modify-save of the records file.
std::mutex& recordsMutex();

// Loads the records, sets rec as the record of its tool and saves them, all
// under recordsMutex(). A records file that cannot be loaded is left as it
// is and its error returned.
Result<void> putRecord(const std::string& dataDir, const ImageRecord& rec);

// The registry check of Pull for one trimmed source (see images.h).
Result<void> validatePublishedSource(std::stop_token stop, const std::string& source,
                                     const sys::Settings& settings);

}  // namespace zavik::containers::internal
