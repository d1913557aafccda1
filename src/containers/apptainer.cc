/*
 * Builds the Apptainer command lines for pulling images and for running fastp or a task step, and
 * runs the first two. PullImage and ExecFastp go through runApptainer, which hands the command to
 * the caller's sys::Env, sends output to a log or a temporary capture file and turns the outcome
 * into an ApptainerResult. StepProcess starts nothing: it checks its input and returns a
 * sys::Command for the caller to run. Capturing needs the temporary directory to exist beforehand,
 * since no run creates it; MakeApptainerDirs does.
 */
#include "containers/apptainer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "sys/file.h"
#include "sys/process.h"

namespace zavik::containers {

namespace {

// Where the output of one run goes.
struct Sink {
  std::string log_file;     // append to this file
  std::string capture_dir;  // or capture through a file made here
};

// Creates an empty file for the run's output in dir; removes it when done.
class CaptureFile {
 public:
  static Result<CaptureFile> Create(const std::string& dir) {
    std::string path = sys::JoinPath(dir, "zavik-output-XXXXXX");
    // mkostemp replaces the X characters in place, so path holds the real name afterwards. It
    // creates the file exclusively, so runs at the same time cannot share one.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Unexpected(ErrnoError(errno, "create output file in " + dir));
    ::close(fd);
    return CaptureFile(std::move(path));
  }
  // The source is emptied explicitly: a moved-from string need not be empty, and the old object's
  // destructor could then delete a file the new owner still uses.
  CaptureFile(CaptureFile&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit CaptureFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Puts the program name in front of args, so callers leave it out. If the runner returns an error,
// exit_code stays -1 and only error explains it; if the process ran without success, exit_code and
// cancelled are filled in too.
ApptainerResult runApptainer(std::stop_token stop, const sys::Env& env,
                             std::vector<std::string> args, std::vector<std::string> vars,
                             const Sink& sink, std::vector<std::string> cgroups = {}) {
  ApptainerResult result;
  sys::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back(kApptainer);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.env = std::move(vars);
  cmd.cgroups = std::move(cgroups);

  // Declared outside the block so that the file outlives the run and the reading of its text; the
  // destructor then removes it on each return path.
  std::optional<CaptureFile> capture;
  if (sink.log_file.empty()) {
    auto made = CaptureFile::Create(sink.capture_dir);
    if (!made) {
      result.error = made.error();
      return result;
    }
    capture.emplace(std::move(*made));
  }
  // Both streams are opened for appending, so their writes keep their order.
  cmd.stdout_to = cmd.stderr_to = sys::Output::kFile;
  cmd.stdout_file = cmd.stderr_file = capture ? capture->path() : sink.log_file;

  auto ran = env.Run(cmd, stop);
  // Read before the outcome is checked, so a failed or cancelled run still carries what it
  // printed. An unreadable capture file leaves output empty and does not turn a good run into a
  // failure.
  if (capture) {
    auto text = sys::ReadFile(capture->path());
    if (text) result.output = std::move(*text);
  }
  if (!ran) {
    result.error = ran.error();
    return result;
  }
  result.exit_code = ran->exit_code;
  result.cancelled = ran->cancelled;
  if (!ran->Success()) result.error = Error(ran->Describe());
  return result;
}

// Why Apptainer cannot be given jobDir as the source of its /work bind, if
// it cannot: it reads ':' and ',' as separators of its bind list.
std::optional<Error> unbindable(const std::string& jobDir) {
  if (jobDir.find_first_of(":,") == std::string::npos) return std::nullopt;
  return Errorf("job directory {} cannot be bound into the container: it holds ':' or ','",
                Quote(jobDir));
}

// The arguments after "apptainer" up to the image, as every job run starts
// them: "exec" with the isolation options and the job directory at /work.
std::vector<std::string> execArgs(const std::string& jobDir, bool network) {
  // These options must come before the image, because Apptainer hands what follows it to the
  // program inside. --no-eval keeps environment values and arguments from being evaluated as shell
  // text.
  std::vector<std::string> args = {"exec", "--contain", "--cleanenv", "--no-eval"};
  if (!network) args.insert(args.end(), {"--net", "--network", "none"});
  args.insert(args.end(), {"--bind", jobDir + ":/work"});
  return args;
}

// Whether Apptainer's --env reads entry back as it is: with one '=' it
// strips '"' from both ends; with more, it reads the entry as a CSV record,
// splitting at ',' and taking '"' and line breaks as syntax.
bool passesWhole(std::string_view entry) {
  // With one '=', A=b,c passes with its comma, while a value ending in a quote is refused. The
  // front needs no test because checkStep has already required a shell name there.
  if (std::count(entry.begin(), entry.end(), '=') == 1) return !entry.ends_with('"');
  // A=b=c passes, but A=b=c,d would be split at the comma and is refused.
  return entry.find_first_of(",\"\r\n") == std::string_view::npos;
}

// The refusals StepProcess describes.
Result<void> checkStep(const StepCommand& cmd) {
  // A NUL would end the C string that an argument or path becomes at the start of the process,
  // silently cutting it short.
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  const std::pair<const char*, const std::string*> fields[] = {
      {"job directory", &cmd.job_dir},
      {"image", &cmd.image},
      {"working directory", &cmd.workdir},
      {"standard input file", &cmd.stdin_file},
      {"standard output file", &cmd.stdout_file},
      {"standard error file", &cmd.stderr_file},
  };
  for (const auto& [what, value] : fields) {
    if (hasNul(*value)) return Fail("step command: {} {} holds a NUL byte", what, Quote(*value));
  }
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"argument", &cmd.argv}, {"environment entry", &cmd.env}, {"control group", &cmd.cgroups}};
  for (const auto& [what, words] : lists) {
    for (const std::string& word : *words) {
      if (hasNul(word)) return Fail("step command: {} {} holds a NUL byte", what, Quote(word));
    }
  }
  if (cmd.argv.empty()) return Fail("step command: no command");
  // Both kinds of bind follow the same rule, so they are checked as one list. An empty path fails
  // as well, since it does not start with '/'.
  std::vector<std::pair<std::string, std::string>> all = cmd.read_only_binds;
  all.insert(all.end(), cmd.binds.begin(), cmd.binds.end());
  for (const auto& [host, container] : all) {
    if ((host + container).find_first_of(":,") != std::string::npos || hasNul(host + container) ||
        !container.starts_with('/') || !host.starts_with('/')) {
      return Fail("step command: {} cannot be bound at {}: absolute paths without ':' or ',' "
                  "are needed",
                  Quote(host), Quote(container));
    }
  }
  if (auto refused = unbindable(cmd.job_dir)) return Unexpected(std::move(*refused));
  if (cmd.workdir.empty()) return Fail("step command: no working directory");
  if (cmd.stdout_file.empty()) return Fail("step command: no standard output file");
  if (cmd.stderr_file.empty()) return Fail("step command: no standard error file");
  for (const std::string& var : cmd.env) {
    size_t eq = var.find('=');
    if (eq == std::string::npos || !IsShellName(std::string_view(var).substr(0, eq))) {
      return Fail("step command: environment entry {} is not NAME=value", Quote(var));
    }
    if (!passesWhole(var)) {
      return Fail("step command: environment entry {} would not reach the container whole "
                  "through Apptainer's --env",
                  Quote(var));
    }
  }
  return {};
}

}  // namespace

ApptainerDirs ApptainerDirsIn(const std::string& cacheRoleDir) {
  ApptainerDirs dirs;
  dirs.cache_dir = sys::JoinPath(cacheRoleDir, "apptainer");
  dirs.tmp_dir = sys::JoinPath(cacheRoleDir, "tmp");
  return dirs;
}

// Stops at the first failure, so an error can leave the cache directory made without the temporary
// one.
Result<void> MakeApptainerDirs(const std::string& cacheRoleDir) {
  ApptainerDirs dirs = ApptainerDirsIn(cacheRoleDir);
  if (auto made = sys::MkdirAll(dirs.cache_dir); !made) return made;
  return sys::MkdirAll(dirs.tmp_dir);
}

std::vector<std::string> ApptainerEnv(const std::string& cacheRoleDir) {
  ApptainerDirs dirs = ApptainerDirsIn(cacheRoleDir);
  return {"APPTAINER_CACHEDIR=" + dirs.cache_dir, "APPTAINER_TMPDIR=" + dirs.tmp_dir};
}

// Trimming comes first so that trailing blank lines do not use up the limit. If 1500 bytes remain,
// the first 300 are dropped and the end is kept. The cut counts bytes and can fall inside a
// multi-byte character.
std::string TrimOutput(std::string_view output) {
  std::string_view t = TrimSpace(output);
  if (t.size() > kOutputTailBytes) t.remove_prefix(t.size() - kOutputTailBytes);
  return std::string(t);
}

ApptainerResult PullImage(std::stop_token stop, const std::string& cacheRoleDir,
                          const std::string& partialPath, const std::string& source,
                          const sys::Env& env) {
  Sink sink{.log_file = "", .capture_dir = ApptainerDirsIn(cacheRoleDir).tmp_dir};
  // --force lets the pull overwrite a file that an earlier attempt left at partialPath.
  return runApptainer(stop, env, {"pull", "--force", partialPath, source},
                      ApptainerEnv(cacheRoleDir), sink);
}

std::vector<std::string> FastpArgs(const FastpCommand& cmd) {
  auto work = [](const std::string& name) { return "/work/" + name; };
  std::vector<std::string> args = execArgs(cmd.job_dir, cmd.network);
  args.insert(args.end(), {cmd.image, "fastp", "--in1", work(cmd.input_file), "--out1",
                           work(cmd.output_file), "--thread", std::to_string(cmd.threads),
                           "--json", work(cmd.json_report), "--html", work(cmd.html_report)});
  return args;
}

Result<sys::Command> FastpProcess(const std::string& cacheRoleDir, const FastpCommand& cmd) {
  if (auto refused = unbindable(cmd.job_dir)) return Unexpected(std::move(*refused));
  sys::Command process;
  process.argv = FastpArgs(cmd);
  process.argv.insert(process.argv.begin(), kApptainer);
  process.env = ApptainerEnv(cacheRoleDir);
  process.cgroups = cmd.cgroups;
  if (cmd.thread_env) {
    process.env.push_back("OMP_NUM_THREADS=" + std::to_string(cmd.threads));
    process.env.push_back("OPENBLAS_NUM_THREADS=" + std::to_string(cmd.threads));
  }
  return process;
}

ApptainerResult ExecFastp(std::stop_token stop, const std::string& cacheRoleDir,
                          const FastpCommand& cmd, const sys::Env& env) {
  auto process = FastpProcess(cacheRoleDir, cmd);
  if (!process) {
    ApptainerResult refused;
    refused.error = process.error();
    return refused;
  }
  // runApptainer adds the program name itself, so argv[0] is skipped here; otherwise it would be
  // passed twice.
  std::vector<std::string> args(process->argv.begin() + 1, process->argv.end());
  Sink sink{.log_file = cmd.log_file, .capture_dir = ApptainerDirsIn(cacheRoleDir).tmp_dir};
  return runApptainer(stop, env, std::move(args), std::move(process->env), sink,
                      std::move(process->cgroups));
}

Result<sys::Command> StepProcess(const std::string& cacheRoleDir, const StepCommand& cmd) {
  // Nothing below looks at the fields again, so they all have to pass before any argument is
  // built.
  if (auto checked = checkStep(cmd); !checked) return Unexpected(checked.error());
  sys::Command process;
  process.argv = execArgs(cmd.job_dir, cmd.network);
  process.argv.insert(process.argv.begin(), kApptainer);
  for (const auto& [host, container] : cmd.read_only_binds) {
    process.argv.insert(process.argv.end(), {"--bind", host + ":" + container + ":ro"});
  }
  for (const auto& [host, container] : cmd.binds) {
    process.argv.insert(process.argv.end(), {"--bind", host + ":" + container});
  }
  process.argv.insert(process.argv.end(), {"--pwd", cmd.workdir});
  const std::string threads = std::to_string(cmd.threads);
  std::vector<std::string> vars = cmd.env;
  // These follow the step's own entries because the later --env wins: with threads 4, an
  // OMP_NUM_THREADS=16 in cmd.env gives way to 4.
  vars.insert(vars.end(), {"OMP_NUM_THREADS=" + threads, "OPENBLAS_NUM_THREADS=" + threads});
  for (std::string& var : vars) process.argv.insert(process.argv.end(), {"--env", std::move(var)});
  // The image ends Apptainer's own options. A word such as --bind in cmd.argv therefore reaches
  // the program and is not read by Apptainer.
  process.argv.push_back(cmd.image);
  process.argv.insert(process.argv.end(), cmd.argv.begin(), cmd.argv.end());
  // These variables are for Apptainer itself on the host, unlike the --env entries above, which
  // are for the program in the container.
  process.env = ApptainerEnv(cacheRoleDir);
  process.cgroups = cmd.cgroups;
  process.stdin_file = cmd.stdin_file;
  process.stdout_to = process.stderr_to = sys::Output::kFile;
  process.stdout_file = cmd.stdout_file;
  process.stderr_file = cmd.stderr_file;
  return process;
}

}  // namespace zavik::containers
