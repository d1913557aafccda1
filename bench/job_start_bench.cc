// job_start_bench: what a job's control group adds to its start and end.
// Runs the same short program N times as a job would be run, alternating
// without and with a control group: the group made with its limits, the
// child joining it before exec, and after the end the group emptied, its
// usage read and the group removed. Prints the median milliseconds of each.
//
//   job_start_bench [N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgroups/cgroups.h"
#include "config/config.h"
#include "sys/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool runOnce(const std::vector<std::string>& cgroups) {
  zavik::sys::Command cmd;
  cmd.argv = {"true"};
  cmd.stdout_to = cmd.stderr_to = zavik::sys::Output::kDiscard;
  cmd.cgroups = cgroups;
  auto child = zavik::sys::Subprocess::Start(cmd);
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    return false;
  }
  return (*child)->Wait().Success();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  zavik::sys::Env env;
  auto limits = zavik::cgroups::Controller::Setup(env, zavik::config::kDefaultJobTaskLimit);
  if (!limits->Enforced()) {
    std::fprintf(stderr, "job limits cannot be enforced here: %s\n", limits->WhyNot().c_str());
    return 1;
  }
  std::vector<double> plain, grouped;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!runOnce({})) return 1;
    auto t1 = Clock::now();
    std::string id = "job-bench-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    auto group = limits->Create(id, {.threads = 1, .memory_bytes = 1ull << 30});
    if (!group) {
      std::fprintf(stderr, "create: %s\n", group.error().message().c_str());
      return 1;
    }
    if (!runOnce(group->ProcsFiles())) return 1;
    auto killed = group->KillAll();
    auto used = group->ReadUsage();
    auto removed = group->Remove();
    if (!killed || !used || !removed) {
      std::fprintf(stderr, "end of the group failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    plain.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    grouped.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double a = medianMs(plain), b = medianMs(grouped);
  std::printf("hierarchy          %s\n", std::string(zavik::cgroups::Describe(limits->hierarchy())).c_str());
  std::printf("runs               %d of each, alternating\n", n);
  std::printf("without a group    %.2f ms (median)\n", a);
  std::printf("with its group     %.2f ms (median)\n", b);
  std::printf("added per job      %.2f ms (target: under 20 ms)\n", b - a);
  return 0;
}
