// What one Slurm partition offers, as sinfo reports its nodes.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/env.h"

namespace zavik::slurm {

inline constexpr char kSinfo[] = "sinfo";

// CPUs, memory and GPUs of one node or of several added up.
struct Figures {
  int64_t cpus = 0;
  uint64_t memory_bytes = 0;
  int64_t gpus = 0;

  bool operator==(const Figures&) const = default;
};

struct Partition {
  std::string name;
  int64_t nodes = 0;
  // Nodes in a state that runs jobs: not down, drained, draining, failing,
  // not responding, future or unknown.
  int64_t nodes_usable = 0;
  // Summed over every node, usable or not.
  Figures total;
  // The largest figure of any one node, each figure taken on its own.
  Figures largest_node;

  bool operator==(const Partition&) const = default;
};

// "sinfo -h -N -p <partition> -o %N|%c|%m|%G|%T": one line per node with
// its name, CPUs, memory in MiB (Slurm's "MB"), generic resources and
// state.
std::vector<std::string> SinfoArgs(const std::string& partition);

// The partition from what SinfoArgs printed. A node listed twice counts
// once. GPUs come from the "gpu:N" and "gpu:TYPE:N" entries of the
// generic resources ("gpu" or "gpu:TYPE" alone count one; a "(S:...)"
// suffix is ignored). Errors: no node at all ("slurm partition P does not
// exist or has no nodes"), more than 100000 lines, or a line that does not
// parse ("sinfo line N: ...").
Result<Partition> ParsePartition(const std::string& partition, std::string_view out);

// Runs sinfo through env (killed after 60 s) and parses its answer.
// Errors name the command: "sinfo -p P: exit status 1: <its standard
// error>", or ParsePartition's.
Result<Partition> QueryPartition(const sys::Env& env, std::stop_token stop,
                                 const std::string& partition);

}  // namespace zavik::slurm
