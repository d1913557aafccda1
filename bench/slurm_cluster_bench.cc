// Times the private Slurm cluster the tests run against: its start, the
// latency of a trivial job from sbatch to COMPLETED, a restart of the
// controller and the stop of the whole cluster; prints whether jobs are
// confined. Run by bench/slurm_cluster.sh, as root.
//
//   slurm_cluster_bench [-jobs N] [-hold]
//
// With -hold it only starts the cluster, prints its environment and keeps
// it until standard input ends, for a look at it by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "base/strings.h"
#include "testing/processes.h"
#include "testing/slurm_cluster.h"

namespace zavik {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SlurmCluster;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from sbatch to COMPLETED, polling every 20 ms; -1 on failure.
double trivialJob(const SlurmCluster& c) {
  auto start = Clock::now();
  auto r = c.Run({"sbatch", "--parsable", "--output=/dev/null", "--wrap", "true"});
  std::string id(TrimSpace(r.out));
  id = id.substr(0, id.find(';'));
  if (r.exit_code != 0 || id.empty()) return -1;
  while (secondsSince(start) < 60) {
    std::string state = c.JobState(id);
    if (state == "COMPLETED") return secondsSince(start);
    if (state != "PENDING" && state != "RUNNING" && state != "CONFIGURING" &&
        state != "COMPLETING" && !state.empty()) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

int run(int argc, char** argv) {
  FlagSet flags("slurm_cluster_bench");
  int64_t jobs = 5;
  flags.Int("jobs", &jobs, jobs, "trivial jobs to time one after another");
  bool hold = false;
  flags.Bool("hold", &hold, false, "start the cluster and keep it until stdin ends");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto o = flags.Parse(args); o != FlagSet::Outcome::kOk) {
    return o == FlagSet::Outcome::kHelp ? 0 : 2;
  }

  auto start = Clock::now();
  auto cluster = SlurmCluster::Start();
  if (!cluster) {
    std::fprintf(stderr, "%s\n", cluster.error().message().c_str());
    return 1;
  }
  std::printf("cluster ready:          %6.2f s\n", secondsSince(start));
  std::printf("cgroup confinement:     %s\n",
              (*cluster)->EnforcesMemory() ? "yes (cores and memory)"
                                           : (*cluster)->ConfinementError().c_str());

  if (hold) {
    for (const auto& e : (*cluster)->Env()) std::printf("export %s\n", e.c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }

  std::vector<double> times;
  for (int64_t i = 0; i < jobs; ++i) times.push_back(trivialJob(**cluster));
  std::sort(times.begin(), times.end());
  if (times.empty() || times.front() < 0) {
    std::fprintf(stderr, "a trivial job failed:\n%s\n", (*cluster)->LogTails().c_str());
    return 1;
  }
  std::printf("trivial job (median):   %6.2f s  (min %.2f, max %.2f, %zu jobs)\n",
              times[times.size() / 2], times.front(), times.back(), times.size());

  start = Clock::now();
  (*cluster)->StopController();
  std::printf("controller stop:        %6.2f s\n", secondsSince(start));
  start = Clock::now();
  if (auto r = (*cluster)->StartController(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("controller start:       %6.2f s  (until slurmd has registered again)\n",
              secondsSince(start));
  std::printf("job after restart:      %6.2f s\n", trivialJob(**cluster));

  start = Clock::now();
  cluster->reset();
  std::printf("cluster stop:           %6.2f s\n", secondsSince(start));
  return 0;
}

}  // namespace
}  // namespace zavik

int main(int argc, char** argv) { return zavik::run(argc, argv); }
