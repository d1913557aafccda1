/*
 * Builds the argument list for sbatch and reads the job ID back from its output. Nothing is run
 * here.
 */
#include "slurm/sbatch.h"

#include <algorithm>

#include "base/strings.h"

namespace zavik::slurm {

std::vector<std::string> SbatchArgs(const config::Executor& executor, const Request& r) {
  constexpr uint64_t kMiB = 1ull << 20;
  // Rounds up without the overflow that adding kMiB - 1 first could cause: 1 GiB plus one byte
  // gives 1024 + 1 = 1025, and 0 bytes is raised to 1.
  uint64_t mib = std::max<uint64_t>(1, r.memory_bytes / kMiB + (r.memory_bytes % kMiB != 0));
  std::vector<std::string> argv = {kSbatch, "--parsable", "--job-name=" + r.name,
                                   "--partition=" + executor.Partition};
  if (!executor.Account.empty()) argv.push_back("--account=" + executor.Account);
  if (!executor.TimeLimit.empty()) argv.push_back("--time=" + executor.TimeLimit);
  argv.push_back("--cpus-per-task=" + std::to_string(std::max<int64_t>(1, r.threads)));
  argv.push_back("--mem=" + std::to_string(mib) + "M");
  if (r.gpu) argv.push_back("--gres=gpu:1");
  argv.push_back("--output=" + r.log_file);
  argv.push_back("--open-mode=append");
  // Extra options must precede the script, because sbatch passes whatever follows it to the script
  // as arguments.
  argv.insert(argv.end(), executor.ExtraArgs.begin(), executor.ExtraArgs.end());
  argv.push_back(r.script);
  return argv;
}

bool IsJobID(std::string_view s) {
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

Result<std::string> ParseJobID(std::string_view out) {
  std::string_view id = TrimSpace(out);
  // Without a ';' find gives npos and substr keeps the whole text; "4242;cluster-a" becomes
  // "4242".
  id = TrimSpace(id.substr(0, id.find(';')));
  if (!IsJobID(id)) return Fail("sbatch printed no job ID: {}", Quote(TrimSpace(out)));
  return std::string(id);
}

}  // namespace zavik::slurm
