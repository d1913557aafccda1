// A filesystem-space probe for tests: each filesystem is a mount point and
// its figures, set by the test; every path asked about is recorded.
//
//   FakeSpace space;
//   space.filesystems["/srv"] = {.total_bytes = 100 << 30, .available_bytes = 0};
//   sys::Env env{.space = &space};
//
// A path is answered with the figures of the longest mount point it lies
// under ("/srv" holds "/srv" and "/srv/jobs", not "/srvx"); a path under
// none fails as statfs does on a missing path. Set the filesystems before
// the first call; calls may then come from several threads.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sys/env.h"

namespace zavik::testing {

class FakeSpace : public sys::SpaceProbe {
 public:
  std::map<std::string, sys::FilesystemSpace> filesystems;

  Result<sys::FilesystemSpace> Space(const std::string& path) override;

  // Every path asked about so far, in order.
  std::vector<std::string> asked();

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
};

}  // namespace zavik::testing
