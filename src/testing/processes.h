// Finding and ending the processes a test's programs left, by PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zavik::testing {

// Polls cond every 100 ms until it holds or limit passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// Every process, other than this one, whose command line mentions needle.
std::vector<pid_t> ProcessesMentioning(const std::string& needle);

// Every process, other than this one, whose environment holds the
// "NAME=value" entry exactly. Zombies have no environment and never match.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry);

// Kills, by PID, every process mentioning needle and waits up to 10 s for
// them to go.
void KillProcessesMentioning(const std::string& needle);

// The PIDs with their command lines, for failure messages.
std::string Describe(const std::vector<pid_t>& pids);

// The targets of the descriptors of a process ("socket:[123]", "/dev/null",
// ...) by descriptor number.
std::map<int, std::string> OpenDescriptors(pid_t pid);

}  // namespace zavik::testing
