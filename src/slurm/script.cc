/*
 * Builds the shell scripts that run a job and reads back the step record one of them leaves. Both
 * builders check their input and return an error instead of a partial script. commandLine turns a
 * process into one quoted shell command, used once by BatchScript and once per step by stepLines.
 * recordExit supplies the shared ending that stores the exit status, inline for BatchScript and
 * inside the shell function finish for StepsScript. ParseStepEnds reads the lines that stepLines
 * makes the script append.
 */
#include "slurm/script.h"

#include <charconv>
#include <limits>

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::slurm {

namespace {

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The process's added environment as assignments in front of its argv,
// every word quoted, as BatchScript describes; its errors.
Result<std::string> commandLine(const sys::Command& process) {
  // Without this, assignments alone would form a valid shell command that runs nothing and ends
  // with status 0.
  if (process.argv.empty()) return Fail("batch script: no command");
  std::string command;
  for (const std::string& var : process.env) {
    // Only the first = splits the entry, so A=b=c becomes A='b=c'. The name stays unquoted because
    // the shell would take a quoted one for a command word, which is why it must be a shell name.
    size_t eq = var.find('=');
    if (eq == std::string::npos || !IsShellName(std::string_view(var).substr(0, eq))) {
      return Fail("batch script: environment entry {} is not NAME=value", Quote(var));
    }
    if (hasNul(var)) return Fail("batch script: environment entry {} holds a NUL byte", Quote(var));
    command += var.substr(0, eq + 1) + ShellQuote(std::string_view(var).substr(eq + 1)) + " \\\n  ";
  }
  for (size_t i = 0; i < process.argv.size(); ++i) {
    if (hasNul(process.argv[i])) {
      return Fail("batch script: argument {} holds a NUL byte", Quote(process.argv[i]));
    }
    if (i > 0) command += ' ';
    command += ShellQuote(process.argv[i]);
  }
  return command;
}

Result<void> checkStatusDir(const std::string& statusDir) {
  if (hasNul(statusDir)) {
    return Fail("batch script: status directory {} holds a NUL byte", Quote(statusDir));
  }
  return {};
}

std::string statusPath(const std::string& statusDir) {
  return ShellQuote(sys::JoinPath(statusDir, kExitStatusFile));
}

// The lines that record $status in statusDir/kExitStatusFile and exit with
// it, each line begun with indent.
std::string recordExit(const std::string& statusDir, std::string_view indent) {
  // The temporary file lies in the status directory itself, so the mv is a rename within one
  // directory. The && chain leaves kExitStatusFile unwritten if mktemp or printf fails, and exit
  // runs either way.
  const std::string pattern =
      ShellQuote(sys::JoinPath(statusDir, std::string(kExitStatusFile) + ".XXXXXX"));
  const std::string in(indent);
  return in + "tmp=$(mktemp " + pattern + ") &&\n" +
         in + "  printf '%s\\n' \"$status\" >\"$tmp\" &&\n" +
         in + "  mv -f \"$tmp\" " + statusPath(statusDir) + "\n" +
         in + "exit \"$status\"\n";
}

// The lines of step i, as StepsScript describes, once its command line is
// known; it ends the script through "finish" unless ignoreError.
Result<std::string> stepLines(size_t i, const ScriptStep& step) {
  const sys::Command& p = step.process;
  for (const std::string* file : {&p.stdin_file, &p.stdout_file, &p.stderr_file}) {
    if (hasNul(*file)) return Fail("batch script: file {} holds a NUL byte", Quote(*file));
  }
  auto command = commandLine(p);
  if (!command) return command;
  std::string redirect, removed;
  if (!p.stdin_file.empty()) redirect += " <" + ShellQuote(p.stdin_file);
  if (!p.stdout_file.empty()) {
    redirect += " >" + ShellQuote(p.stdout_file);
    // Collected for an rm before the step: under noclobber, an output left by an earlier run would
    // make the redirection fail.
    removed += " " + ShellQuote(p.stdout_file);
  }
  if (!p.stderr_file.empty() && p.stderr_file == p.stdout_file) {
    redirect += " 2>&1";  // noclobber would refuse a second open of it
  } else if (!p.stderr_file.empty()) {
    redirect += " 2>" + ShellQuote(p.stderr_file);
    removed += " " + ShellQuote(p.stderr_file);
  }
  const std::string index = std::to_string(i);
  std::string lines = "# step " + index + "\nstart=$(date +%s%N)\n";
  if (!removed.empty()) lines += "rm -f --" + removed + "\n";
  // noclobber within the step's subshell alone: the node's own files are
  // written after it.
  const std::string run = "(set -C && " + *command + redirect + ")\ncode=$?\n";
  if (p.stdin_file.empty()) {
    lines += run;
  } else {
    const std::string in = ShellQuote(p.stdin_file);
    const std::string refused = ShellQuote(fmt::format(
        "step {}: standard input {} is a symbolic link or not a regular file", i, p.stdin_file));
    // -h is needed besides -f, which follows links. Testing before the redirection also keeps a
    // FIFO from being opened, which would block until a writer came.
    lines += "if [ -h " + in + " ] || [ ! -f " + in + " ]; then\n"
             "  printf '%s\\n' " + refused + " >&2\n"
             "  code=126\n"
             "else\n" + run + "fi\n";
  }
  lines += "printf '%s %s %s %s\\n' " + index +
           " \"$code\" \"$start\" \"$(date +%s%N)\" >>\"$steps_file\"\n";
  // finish is called outside the step's subshell, so its exit ends the whole script; the step's
  // end has been appended by then.
  if (!step.ignore_error) lines += "[ \"$code\" -eq 0 ] || finish \"$code\"\n";
  return lines;
}

// The non-negative decimal number s, or -1.
int64_t parseCount(std::string_view s) {
  // from_chars must consume the whole field: 18N stops before the N and yields -1, as do an empty
  // field and a number past int64.
  int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return -1;
  return v;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> BatchScript(const sys::Command& process, const std::string& statusDir) {
  if (auto ok = checkStatusDir(statusDir); !ok) return Unexpected(ok.error());
  auto command = commandLine(process);
  if (!command) return command;
  // The old status goes first, so none is there to be read while a new run is under way. $? is
  // saved at once because the next command replaces it.
  return "#!/bin/sh\n"
         "rm -f " + statusPath(statusDir) + "\n" +
         *command + "\n"
         "status=$?\n" +
         recordExit(statusDir, "");
}

Result<std::string> StepsScript(const std::vector<ScriptStep>& steps,
                                const std::string& statusDir) {
  if (auto ok = checkStatusDir(statusDir); !ok) return Unexpected(ok.error());
  if (steps.empty()) return Fail("batch script: no steps");
  const std::string stepsFile = ShellQuote(sys::JoinPath(statusDir, kStepsFile));
  std::string script = "#!/bin/sh\n"
                       "rm -f " + statusPath(statusDir) + " " + stepsFile + "\n"
                       "steps_file=" + stepsFile + "\n"
                       "finish() {\n"
                       "  status=$1\n" +
                       recordExit(statusDir, "  ") +
                       "}\n";
  for (size_t i = 0; i < steps.size(); ++i) {
    auto lines = stepLines(i, steps[i]);
    if (!lines) return lines;
    script += *lines;
  }
  // Reached only if no step ended the script, so ignored failures still give status 0.
  return script + "finish 0\n";
}

std::vector<StepEnd> ParseStepEnds(std::string_view text) {
  std::vector<StepEnd> ends;
  // Text after the last newline is never parsed, so a line still being appended is left out.
  for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
    std::vector<std::string> f = Split(text.substr(0, nl), ' ');
    if (f.size() != 4) continue;
    int64_t v[4];
    bool ok = true;
    for (size_t k = 0; k < 4; ++k) ok = ok && (v[k] = parseCount(f[k])) >= 0;
    if (!ok || v[0] > std::numeric_limits<int>::max()) continue;
    ends.push_back(StepEnd{static_cast<int>(v[0]), v[1], v[2], v[3]});
  }
  return ends;
}

}  // namespace zavik::slurm
