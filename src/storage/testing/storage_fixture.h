// What the storage tests share: the environment's fakes, files and volumes
// under the names these tests use, and a selection of a path alone.
#pragma once

#include <string>
#include <utility>

#include "storage/storage.h"
#include "testing/fake_processes.h"
#include "testing/fake_space.h"
#include "testing/files.h"
#include "testing/loop_mount.h"

namespace zavik::storage::testing {

using FakePrograms = zavik::testing::FakeProcessRunner;
using zavik::testing::FakeSpace;
using zavik::testing::FileMode;
using zavik::testing::LoopMount;
using zavik::testing::ReadFileOrError;
using zavik::testing::TempDir;
using zavik::testing::WriteFile;

// A selection of path alone.
inline Selection at(std::string path) {
  Selection s;
  s.Path = std::move(path);
  return s;
}

}  // namespace zavik::storage::testing
