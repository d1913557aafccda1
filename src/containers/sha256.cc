/*
 * Hashes a file by passing its path to sys::FileSHA256.
 */
#include "containers/internal.h"
#include "sys/sha256.h"

namespace zavik::containers::internal {

Result<std::string> fileSHA256(const std::string& path) { return sys::FileSHA256(path); }

}  // namespace zavik::containers::internal
