// Fixtures for tests that pull and run container images: verified
// "containers" and "cache" storage on a fake volume, an "apptainer" on PATH that records its
// calls and runs the stand-in, and tool manifests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sys/env.h"
#include "testing/volume.h"
#include "testing/scoped_env.h"
#include "tools/manifest.h"

namespace zavik::testing {

// A data directory whose "containers" and "cache" roles are directories on
// a FakeVolume, both ready and verified when checked in Env(), where every
// program but findmnt (Apptainer included) is the machine's.
class Storage {
 public:
  // Fails the current test (not fatally) when the roles cannot be saved;
  // ok() is false then.
  Storage();
  const std::string& DataDir() const { return data_.path(); }
  std::string ContainersDir() const { return fs_.MountPoint() + "/containers"; }
  std::string CacheDir() const { return fs_.MountPoint() + "/cache"; }
  std::string MountPoint() const { return fs_.MountPoint(); }
  bool ok() const { return ok_; }
  // The environment the roles are verified in. Safe for concurrent use.
  sys::Env Env() const { return fs_.Env(); }

 private:
  TempDir data_{"containers-data"};
  FakeVolume fs_;
  bool ok_ = false;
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
