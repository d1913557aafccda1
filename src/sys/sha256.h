// SHA-256 digests of files, written as 64 lower-case hexadecimal digits.
//
// Files are streamed through the digest in 1 MiB reads, so any size is
// hashed in constant memory. Safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys {

// The digest of the whole file at path (symbolic links are followed).
// Errors: "open PATH: ..." (IsNotFound() for a missing file), "read PATH: ...",
// and "sha256 PATH: ..." when the digest itself fails.
Result<std::string> FileSHA256(const std::string& path);
// The digest of the file name in dir; a symbolic link is refused
// (SymlinkError), not followed.
Result<std::string> FileSHA256(const Directory& dir, std::string_view name);

}  // namespace zavik::sys
