// How much disk a directory tree takes, measured at a bounded cost: for
// trees others write into (a job's directory), whose size and shape nobody
// vouches for.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "sys/file.h"

namespace zavik::sys {

struct TreeUsage {
  // The disk space allocated to the tree's entries (st_blocks), each file
  // counted once however many names it has in the tree. A sparse file
  // counts what it holds, not its length.
  uint64_t bytes = 0;
  // The entries seen, directories included.
  uint64_t entries = 0;
  // False when the walk stopped at a bound before it had seen everything:
  // bytes is then a lower bound.
  bool complete = true;
};

// Walks the tree below dir without following a symbolic link, opening a
// file or blocking on one (entries are only stat'ed), and without crossing
// into another filesystem mounted inside it. Stops as soon as bytes exceed
// stopAbove, after maxEntries entries, or below maxDepth levels of
// directories. An entry that vanishes meanwhile is skipped. Errors: only
// when dir itself cannot be read ("open PATH: ...").
Result<TreeUsage> MeasureTree(const Directory& dir, uint64_t stopAbove, uint64_t maxEntries,
                              int maxDepth = 64);

}  // namespace zavik::sys
