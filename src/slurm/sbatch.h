// Handing one job to the lab's Slurm cluster: the sbatch command line and
// what sbatch answers. Slurm's programs are looked up on PATH and run through
// the caller's process runner, never through a shell.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace zavik::slurm {

inline constexpr char kSbatch[] = "sbatch";
inline constexpr char kSacct[] = "sacct";
inline constexpr char kSqueue[] = "squeue";
inline constexpr char kScancel[] = "scancel";
inline constexpr char kScontrol[] = "scontrol";

// What one job asks of the cluster.
struct Request {
  std::string name;  // the node's job ID, used as Slurm's job name
  int64_t threads = 1;
  uint64_t memory_bytes = 0;
  bool gpu = false;
  std::string log_file;  // absolute; the batch script's output is appended to it
  std::string script;    // absolute path of the batch script
};

// "sbatch --parsable --job-name=<name> --partition=P [--account=A]
// [--time=T] --cpus-per-task=<threads> --mem=<MiB>M [--gres=gpu:1]
// --output=<log> --open-mode=append [extra args...] <script>". Memory is
// rounded up to whole MiB and is at least 1M (Slurm reads --mem=0 as all
// of a node's memory); threads are at least 1.
std::vector<std::string> SbatchArgs(const config::Executor& executor, const Request& r);

// A Slurm job ID as this node uses them: 1 to 20 ASCII digits.
bool IsJobID(std::string_view s);

// The job ID in what "sbatch --parsable" printed: "ID" or "ID;cluster",
// white space around it ignored. Error: "sbatch printed no job ID: %q".
Result<std::string> ParseJobID(std::string_view out);

}  // namespace zavik::slurm
