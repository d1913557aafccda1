// The stream of a directory's entries, shared by the files of this package.
// Not for use outside src/sys.
#pragma once

#include <dirent.h>

#include <memory>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys::internal {

// An open directory stream, closed when it goes.
using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// A stream over dir's entries from the first, on a descriptor of its own,
// so dir's own descriptor and position are left alone. Errors read
// "open PATH: ..." with dir's path.
Result<DirStream> OpenDirStream(const Directory& dir);

}  // namespace zavik::sys::internal
