// Reading the end of a file without reading the rest of it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys {

// The last maxBytes bytes of the file at path, or the whole file when it is
// shorter; maxBytes below 0 counts as 0. The range is fixed by the file's
// size when it is opened: bytes appended later are not read, and a file cut
// short meanwhile gives fewer bytes. Memory use is bounded by the range, never
// by the file. Errors: "open PATH: ..." (IsNotFound() for a missing file), and
// "read PATH: ..." only when not a single byte of a non-empty range could be
// read (so a directory fails with "read PATH: is a directory"). The file is
// always closed. Safe to call from any thread.
Result<std::string> ReadTail(const std::string& path, int64_t maxBytes);
// The same for the file name in dir; a symbolic link is refused
// (SymlinkError), not followed.
Result<std::string> ReadTail(const Directory& dir, std::string_view name, int64_t maxBytes);

}  // namespace zavik::sys
