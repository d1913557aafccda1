// SHA-256 digests of files, written as 64 lower-case hexadecimal digits.
//
// Files are streamed through the digest in 1 MiB reads, so any size is
// hashed in constant memory. Safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace zavik::sys {

// The digest of the whole file at path (symbolic links are followed).
// Errors: "open PATH: ..." (IsNotFound() for a missing file), "read PATH: ...",
// and "sha256 PATH: ..." when the digest itself fails.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace zavik::sys
