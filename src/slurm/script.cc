#include "slurm/script.h"

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::slurm {

namespace {

bool isShellName(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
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
  auto hasNul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (process.argv.empty()) return Fail("batch script: no command");
  if (hasNul(statusDir)) {
    return Fail("batch script: status directory {} holds a NUL byte", Quote(statusDir));
  }
  std::string command;
  for (const std::string& var : process.env) {
    size_t eq = var.find('=');
    if (eq == std::string::npos || !isShellName(std::string_view(var).substr(0, eq))) {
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
  const std::string status = ShellQuote(sys::JoinPath(statusDir, kExitStatusFile));
  const std::string pattern =
      ShellQuote(sys::JoinPath(statusDir, std::string(kExitStatusFile) + ".XXXXXX"));
  return "#!/bin/sh\n"
         "rm -f " + status + "\n" +
         command + "\n"
         "status=$?\n"
         "tmp=$(mktemp " + pattern + ") &&\n"
         "  printf '%s\\n' \"$status\" >\"$tmp\" &&\n"
         "  mv -f \"$tmp\" " + status + "\n"
         "exit \"$status\"\n";
}

}  // namespace zavik::slurm
