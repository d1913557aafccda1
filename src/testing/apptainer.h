// Fixtures for tests that pull and run container images: verified
// "containers" and "cache" storage, an "apptainer" on PATH that records its
// calls and runs the stand-in, and tool manifests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/loop_mount.h"
#include "testing/scoped_env.h"
#include "tools/manifest.h"

namespace zavik::testing {

// A data directory whose "containers" and "cache" roles are directories on
// a loop-mounted ext4 filesystem, both ready and verified.
class Storage {
 public:
  // Fails the current test (fatally) when the filesystem cannot be made.
  Storage();
  const std::string& DataDir() const { return data_.path(); }
  std::string ContainersDir() const { return fs_->MountPoint() + "/containers"; }
  std::string CacheDir() const { return fs_->MountPoint() + "/cache"; }
  std::string MountPoint() const { return fs_->MountPoint(); }
  bool ok() const { return fs_ != nullptr; }

 private:
  TempDir data_{"containers-data"};
  std::unique_ptr<LoopMount> fs_;
};

// An "apptainer" first on PATH: a script that records its arguments, its
// environment and its working directory, then runs the stand-in.
class FakeApptainer {
 public:
  FakeApptainer();
  // The last call's arguments (without argv[0]).
  std::vector<std::string> Argv() const;
  // The last call's environment.
  std::map<std::string, std::string> Env() const;
  std::string Cwd() const;
  // How many times it was started.
  int Calls() const;

 private:
  TempDir dir_{"fake-apptainer"};
  std::unique_ptr<ScopedEnv> path_;
};

// A manifest tool with an image pinned.
tools::Tool MakeTool(const std::string& id, const std::string& image,
                     const std::string& version = "", bool enabled = true);
tools::Manifest MakeManifest(std::vector<tools::Tool> tools);

// The digest printed by the sha256sum program.
std::string Sha256sum(const std::string& path);

}  // namespace zavik::testing
