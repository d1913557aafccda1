// apptainer-standin: a test double of the two Apptainer commands the daemon
// uses, for machines without Apptainer. See README.md beside this file.
//
//   apptainer pull --force PARTIAL SOURCE
//   apptainer exec [--contain] [--cleanenv] [--no-eval] [--net --network none]
//                  [--pwd DIR] [--env NAME=VALUE]... --bind DIR:/work
//                  [--bind SRC:DEST]...
//                  IMAGE COMMAND [ARGS...]
//
// Never install it as the real "apptainer".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image.h"

namespace {

// Exit status of the failures reported through fatal. It is nonzero, so a caller can test a step
// with "if (int rc = checkDirs())" and pass rc on to main.
constexpr int kFatal = 255;

// The PATH inside the sandbox.
constexpr char kSandboxPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

int fatal(const std::string& msg) {
  std::cerr << "FATAL:   " << msg << "\n";
  return kFatal;
}

void info(const std::string& msg) { std::cerr << "INFO:    " << msg << "\n"; }

// Unset and empty read alike, so a switch such as ZAVIK_STANDIN_FAIL_PULL is on for any text, even
// 0, and off when empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The full path of name on path (a PATH value), or "".
std::string lookPath(const std::string& name, const std::string& pathList) {
  std::stringstream path(pathList);
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Apptainer refuses to work without usable cache and temporary directories;
// so does the stand-in, which catches a caller that forgot to set them up.
int checkDirs() {
  for (const char* name : {"APPTAINER_CACHEDIR", "APPTAINER_TMPDIR"}) {
    std::string dir = env(name);
    if (dir.empty()) return fatal(std::string(name) + " is not set (stand-in requires it)");
    if (!isDir(dir)) return fatal(std::string(name) + " " + dir + " is not a directory");
  }
  return 0;
}

void sleepIfAsked() {
  std::string secs = env("ZAVIK_STANDIN_SLEEP");
  if (secs.empty()) return;
  // Fractions work, as in 0.5; text that is not a number gives 0 and no pause.
  double s = std::atof(secs.c_str());
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int pull(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "--force") {
    return fatal("stand-in supports only: pull --force PARTIAL SOURCE");
  }
  const std::string& partial = args[1];
  const std::string& source = args[2];
  if (int rc = checkDirs()) return rc;
  if (source.rfind("docker://", 0) != 0 && source.rfind("oras://", 0) != 0 &&
      source.rfind("library://", 0) != 0) {
    return fatal("unsupported transport in " + source);
  }
  for (unsigned char c : source) {
    if (c < 0x20 || c == 0x7f) return fatal("source holds a control character");
  }
  std::string error;
  std::vector<std::string> executables =
      standin::ExecutablesFor(source, env("ZAVIK_STANDIN_EXECUTABLES"), &error);
  if (executables.empty()) return fatal(error);
  info("Fetching image (stand-in) " + source);
  std::string program;
  for (const auto& name : executables) {
    program = lookPath(name, env("PATH"));
    if (!program.empty()) break;
  }
  if (program.empty()) {
    std::string names;
    for (const auto& name : executables) names += (names.empty() ? "" : ", ") + name;
    return fatal(names + (executables.size() > 1 ? " are" : " is") +
                 " not on PATH; the stand-in copies the image's program from the host");
  }
  std::ifstream in(program, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  if (!in) return fatal("read " + program + " failed");

  // The header goes out first and the rest after the optional pause, so a
  // pull that is killed or fails leaves a partial image, as a broken
  // download would.
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) return fatal("cannot create " + partial + ": " + std::strerror(errno));
  out << standin::ImageHeader(source, executables);
  out.flush();
  sleepIfAsked();
  if (!env("ZAVIK_STANDIN_FAIL_PULL").empty()) {
    return fatal("While making image from oci registry: stand-in asked to fail "
                 "(ZAVIK_STANDIN_FAIL_PULL)");
  }
  out << body.str();
  out.close();
  if (!out) return fatal("write " + partial + " failed");
  info("Creating SIF file " + partial);
  return 0;
}

// The value of an option given as "--name VALUE" or "--name=VALUE" at
// args[*i], advancing *i past it; false when args[*i] is not that option.
bool optionValue(const std::vector<std::string>& args, size_t* i, const std::string& name,
                 std::string* value, bool* missing) {
  const std::string& a = args[*i];
  if (a == name) {
    *missing = *i + 1 >= args.size();
    if (!*missing) *value = args[++*i];
    return true;
  }
  if (a.rfind(name + "=", 0) != 0) return false;
  *value = a.substr(name.size() + 1);
  return true;
}

// Whether dir is /work or a directory below it, named without "." or ".."
// components.
// An absolute path without "." or ".." components.
bool normalPath(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return false;
  std::stringstream parts(dir);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Whether name may be set with --env: a shell variable name other than
// PATH, which the stand-in needs to find the command.
bool settableVariable(const std::string& name) {
  if (name.empty() || name == "PATH" || std::isdigit(static_cast<unsigned char>(name[0]))) {
    return false;
  }
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

int exec(const std::vector<std::string>& args) {
  std::string bindDir;
  // More binds, beside /work: host directory and container directory.
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<bool> readOnly;  // beside binds
  bool net = false;
  std::string network;  // as given to --network; empty when not given
  std::string pwd = "/";  // the default, or /work or below from --pwd
  std::vector<std::pair<std::string, std::string>> setenv;
  size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--contain" || a == "--cleanenv" || a == "--no-eval") continue;
    std::string value;
    bool missing = false;
    if (optionValue(args, &i, "--pwd", &value, &missing)) {
      if (missing) return fatal("--pwd needs a value");
      if (!normalPath(value)) {
        return fatal("stand-in supports --pwd only at an absolute normal path, got " + value);
      }
      pwd = value;
      continue;
    }
    if (optionValue(args, &i, "--env", &value, &missing)) {
      if (missing) return fatal("--env needs a value");
      size_t eq = value.find('=');
      std::string name = value.substr(0, eq);
      if (eq == std::string::npos || !settableVariable(name)) {
        return fatal("stand-in supports only --env NAME=VALUE with NAME not PATH, got " + value);
      }
      setenv.emplace_back(name, value.substr(eq + 1));
      continue;
    }
    if (a == "--net") {
      net = true;
      continue;
    }
    if (a == "--network" || a.rfind("--network=", 0) == 0) {
      if (a == "--network" && i + 1 >= args.size()) return fatal("--network needs a value");
      network = a == "--network" ? args[++i] : a.substr(std::strlen("--network="));
      if (network != "none") {
        return fatal("stand-in supports only --network none (a loopback of the run's own), got " +
                     (network.empty() ? std::string("\"\"") : network));
      }
      continue;
    }
    if (a == "--bind" && i + 1 < args.size()) {
      std::string binding = args[++i];
      bool ro = binding.size() > 3 && binding.compare(binding.size() - 3, 3, ":ro") == 0;
      if (ro) binding.resize(binding.size() - 3);
      size_t colon = binding.find(':');
      if (colon == std::string::npos || binding.find(':', colon + 1) != std::string::npos ||
          binding.find(',') != std::string::npos || !normalPath(binding.substr(0, colon)) ||
          !normalPath(binding.substr(colon + 1))) {
        return fatal("stand-in supports only --bind SRC:DEST of absolute paths, got " + binding);
      }
      std::string dest = binding.substr(colon + 1);
      if (dest == "/work" && !ro) {
        bindDir = binding.substr(0, colon);
      } else {
        static const char* const kSystem[] = {"/usr", "/lib", "/lib64", "/bin", "/etc",
                                              "/proc", "/dev", "/sbin"};
        for (const char* sys : kSystem) {
          if (dest == sys || dest.rfind(std::string(sys) + "/", 0) == 0) {
            return fatal("stand-in does not bind over the system directory " + dest);
          }
        }
        binds.emplace_back(binding.substr(0, colon), dest);
        readOnly.push_back(ro);
      }
      continue;
    }
    return fatal("stand-in does not support option " + a);
  }
  if (!network.empty() && !net) return fatal("--network requires --net");
  if (net && network.empty()) {
    return fatal("stand-in supports --net only with --network none (it has no bridge network)");
  }
  if (bindDir.empty()) return fatal("stand-in requires --bind DIR:/work");
  if (i + 2 > args.size()) return fatal("stand-in supports only: exec ... IMAGE COMMAND [ARGS...]");
  const std::string& image = args[i];
  const std::string& command = args[i + 1];
  if (int rc = checkDirs()) return rc;
  std::vector<std::string> executables;
  std::string error;
  if (!standin::ReadImageHeader(image, &executables, &error)) return fatal(error);
  if (!isDir(bindDir)) return fatal("bind source " + bindDir + " is not a directory");
  // The host directory that --pwd is in, when it is in a bound one.
  auto hostOf = [&](const std::string& dir) -> std::string {
    auto inside = [&](const std::string& dest) {
      return dir == dest || dir.rfind(dest + "/", 0) == 0;
    };
    if (inside("/work")) return bindDir + dir.substr(std::strlen("/work"));
    for (const auto& [src, dest] : binds) {
      if (inside(dest)) return src + dir.substr(dest.size());
    }
    return "";
  };
  for (const auto& [src, dest] : binds) {
    if (!isDir(src)) return fatal("bind source " + src + " is not a directory");
  }
  if (pwd != "/" && pwd != "/tmp" && (hostOf(pwd).empty() || !isDir(hostOf(pwd)))) {
    return fatal("--pwd " + pwd + " is not a directory in the container");
  }
  // Found on the sandbox's PATH, whose directories are the host's.
  bool found = command.find('/') == std::string::npos
                   ? !lookPath(command, kSandboxPath).empty()
                   : ::access(command.c_str(), X_OK) == 0;
  if (!standin::ImageHolds(executables, command) || !found) {
    return fatal("\"" + command + "\": executable file not found in $PATH");
  }
  if (!env("ZAVIK_STANDIN_FAIL_EXEC").empty()) {
    return fatal("stand-in asked to fail (ZAVIK_STANDIN_FAIL_EXEC)");
  }
  sleepIfAsked();

  std::string bwrap = lookPath("bwrap", env("PATH"));
  if (bwrap.empty()) return fatal("bwrap (bubblewrap) is required by the apptainer stand-in");
  std::vector<std::string> argv = {"bwrap", "--die-with-parent", "--unshare-pid",
                                   "--unshare-ipc", "--unshare-uts"};
  // A network namespace of the run's own: only its own loopback, nothing of
  // the host's.
  if (net) argv.push_back("--unshare-net");
  argv.insert(argv.end(), {"--ro-bind", "/usr", "/usr"});
  // The host's system directories, read-only; a symbolic link (merged /usr)
  // is recreated as the same link.
  for (const char* dir : {"/lib", "/lib64", "/bin", "/etc"}) {
    struct stat ls{};
    if (::lstat(dir, &ls) != 0) continue;
    if (S_ISLNK(ls.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(dir, target, sizeof target - 1);
      if (n <= 0) continue;
      argv.insert(argv.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), dir});
    } else {
      argv.insert(argv.end(), {"--ro-bind", dir, dir});
    }
  }
  argv.insert(argv.end(), {"--bind", bindDir, "/work", "--tmpfs", "/tmp", "--proc", "/proc",
                           "--dev", "/dev"});
  for (size_t b = 0; b < binds.size(); ++b) {
    argv.insert(argv.end(), {readOnly[b] ? "--ro-bind" : "--bind", binds[b].first, binds[b].second});
  }
  argv.insert(argv.end(), {"--chdir", pwd, "--clearenv", "--setenv", "PATH", kSandboxPath});
  for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"}) {
    const char* v = std::getenv(name);
    if (v != nullptr) argv.insert(argv.end(), {"--setenv", name, v});
  }
  for (const auto& [name, value] : setenv) argv.insert(argv.end(), {"--setenv", name, value});
  argv.push_back("--");
  argv.insert(argv.end(), args.begin() + static_cast<long>(i) + 1, args.end());

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::execv(bwrap.c_str(), cargv.data());
  return fatal("exec " + bwrap + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fatal("stand-in needs a command: pull or exec");
  std::string cmd = args.front();
  args.erase(args.begin());
  if (cmd == "pull") return pull(args);
  if (cmd == "exec") return exec(args);
  if (cmd == "version" || cmd == "--version") {
    std::cout << "apptainer version 0.0.0-zavik-standin\n";
    return 0;
  }
  return fatal("stand-in does not support command " + cmd);
}
