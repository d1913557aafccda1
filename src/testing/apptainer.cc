/*
 * Sets up what container tests need on disk and in the environment. FakeApptainer writes a wrapper
 * script that leaves its records under rec, and its accessors read those files again on each call,
 * so they follow whatever ran last. Only the calls file grows from one run to the next.
 */
#include "testing/apptainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "storage/roles.h"
#include "sys/file.h"
#include "sys/process.h"
#include "testing/files.h"

namespace zavik::testing {

Storage::Storage() {
  for (const char* role : {"containers", "cache"}) {
    std::string dir = fs_.MountPoint() + "/" + role;
    std::filesystem::create_directory(dir);
    auto saved = storage::SaveRole(data_.path(), role, dir, Env());
    if (!saved) {
      ADD_FAILURE() << "save role " << role << ": " << saved.error().message();
      return;
    }
  }
  ok_ = true;
}

FakeApptainer::FakeApptainer() {
  const std::string script = dir_.Sub("apptainer");
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "rec='" << dir_.Sub("rec") << "'\n"
      << "mkdir -p \"$rec\"\n"
      << "printf '%s\\0' \"$@\" > \"$rec/argv.$$\" && mv \"$rec/argv.$$\" \"$rec/argv\"\n"
      << "env -0 > \"$rec/env.$$\" && mv \"$rec/env.$$\" \"$rec/env\"\n"
      << "pwd > \"$rec/cwd\"\n"
      << "echo call >> \"$rec/calls\"\n"
      << "exec '" << ZAVIK_APPTAINER_STANDIN << "' \"$@\"\n";
  // The script must be closed before it is started: its text may still be buffered, and Linux can
  // refuse to execute a file open for writing.
  out.close();
  ::chmod(script.c_str(), 0755);
  const char* old = std::getenv("PATH");
  // The old PATH stays behind the new directory because the script itself needs mkdir, mv and env.
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
}

namespace {
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // Splitting "a", NUL, NUL, "b", NUL gives "a", "" and "b": empty arguments are kept and the
    // last NUL adds nothing.
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

std::vector<std::string> FakeApptainer::Argv() const {
  return splitNul(ReadFileOrEmpty(dir_.Sub("rec/argv")));
}

std::map<std::string, std::string> FakeApptainer::Env() const {
  std::map<std::string, std::string> out;
  for (const auto& entry : splitNul(ReadFileOrEmpty(dir_.Sub("rec/env")))) {
    // Only the first equals sign separates, so "A=b=c" gives A the value "b=c".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string FakeApptainer::Cwd() const {
  return std::string(TrimSpace(ReadFileOrEmpty(dir_.Sub("rec/cwd"))));
}

int FakeApptainer::Calls() const {
  return static_cast<int>(Fields(ReadFileOrEmpty(dir_.Sub("rec/calls"))).size());
}

tools::Tool MakeTool(const std::string& id, const std::string& image, const std::string& version,
                     bool enabled) {
  tools::Tool t;
  t.ID = id;
  t.Name = id + " tool";
  t.Enabled = enabled;
  t.Container.Provider = "test";
  t.Container.Image = image;
  t.Container.Version = version;
  return t;
}

tools::Manifest MakeManifest(std::vector<tools::Tool> tools) {
  tools::Manifest m;
  m.Version = 1;
  m.Tools = std::move(tools);
  return m;
}

std::string Sha256sum(const std::string& path) {
  sys::Command cmd;
  cmd.argv = {"sha256sum", path};
  auto r = sys::RunChecked(cmd);
  // No hex digest contains angle brackets, so a failed run cannot match an expected digest, and
  // the mismatch shows the reason.
  if (!r) return "<" + r.error().message() + ">";
  auto fields = Fields(r->out);
  return fields.empty() ? "" : fields[0];
}

}  // namespace zavik::testing
