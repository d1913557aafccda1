// Fixture of the workspace tests: a data directory whose "workspace"
// role is a directory on a volume of its own (see RoleStorageTest).
#pragma once

#include "testing/role_storage.h"

namespace zavik::workspace::testing {

class WorkspaceStorageTest : public zavik::testing::RoleStorageTest {
 protected:
  WorkspaceStorageTest() : RoleStorageTest("workspace") {}
};

}  // namespace zavik::workspace::testing
