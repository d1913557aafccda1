/*
 * Finds processes by scanning /proc and reading one file of each, then lists, describes or kills
 * them. Processes may exit during a scan; their files then read as empty instead of raising an
 * error. The kill loop relies on repeated scans, not on a single list of PIDs.
 */
#include "testing/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/files.h"

namespace zavik::testing {

// cond is tested before the clock, so it runs at least once even with a zero limit. The wait can
// overrun limit by one sleep and the time cond takes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

namespace {

// The processes other than this one whose /proc/PID/<file> matches.
std::vector<pid_t> processesWhose(const char* file,
                                  const std::function<bool(const std::string&)>& matches) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // /proc also holds entries such as "self" and "meminfo"; only all-digit names are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    // The test's own command line may contain the needle, and KillProcessesMentioning would then
    // kill the test itself.
    if (pid == ::getpid()) continue;
    if (matches(ReadFileOrEmpty(e.path().string() + "/" + file))) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<pid_t> ProcessesMentioning(const std::string& needle) {
  return processesWhose("cmdline", [&](std::string cmdline) {
    // Arguments are separated by NUL bytes. With spaces instead, a needle can span several:
    // "sleep\0100\0" is found by "sleep 100".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline.find(needle) != std::string::npos;
  });
}

std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  return processesWhose("environ", [&](const std::string& env) {
    for (size_t pos = 0; pos < env.size();) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      // The whole entry must be equal, so "A=1" does not match "A=12".
      if (env.compare(pos, end - pos, entry) == 0) return true;
      pos = end + 1;
    }
    return false;
  });
}

void KillProcessesMentioning(const std::string& needle) {
  Eventually(
      [&] {
        // Scanning again each round catches processes started since the last one, and an empty
        // scan shows that the killed ones are gone.
        auto pids = ProcessesMentioning(needle);
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
      },
      std::chrono::seconds(10));
}

std::string Describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) {
    out += std::to_string(p) + " " + ReadFileOrEmpty("/proc/" + std::to_string(p) + "/cmdline") + "\n";
  }
  return out;
}

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor closed since the listing has no link to read and is left out.
    if (!ec) out[std::stoi(e.path().filename())] = target.string();
  }
  return out;
}

}  // namespace zavik::testing
