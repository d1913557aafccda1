// The partition's figures and the storage probe against a private real
// Slurm cluster, whose one node shares this machine's files.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "slurm/partition.h"
#include "slurm/probe.h"
#include "testing/slurm_cluster.h"
#include "testing/temp_dir.h"

namespace zavik::slurm {
namespace {

// The machine's processes, each pointed at the cluster.
class ClusterProcesses : public sys::ProcessRunner {
 public:
  explicit ClusterProcesses(std::vector<std::string> env) : env_(std::move(env)) {}
  Result<std::string> LookPath(const std::string& name) override {
    return sys::SystemProcesses().LookPath(name);
  }
  Result<sys::ProcessResult> Run(const sys::Command& cmd, std::stop_token stop) override {
    // The command is const, so the cluster's variables go into a copy, after the ones the caller
    // already set.
    sys::Command c = cmd;
    c.env.insert(c.env.end(), env_.begin(), env_.end());
    return sys::SystemProcesses().Run(c, stop);
  }

 private:
  const std::vector<std::string> env_;
};

TEST(SlurmClusterProbe, FiguresAndProbeOnARealCluster) {
  if (::geteuid() != 0) GTEST_SKIP() << "a Slurm cluster needs root";
  auto cluster = testing::SlurmCluster::Start();
  ASSERT_TRUE(cluster) << cluster.error().message();
  ClusterProcesses processes((*cluster)->Env());
  // env keeps a bare pointer to processes, so processes is declared first and outlives it.
  sys::Env env{.processes = &processes};

  auto p = QueryPartition(env, {}, (*cluster)->Partition());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->nodes, 1);
  EXPECT_EQ(p->nodes_usable, 1);
  EXPECT_GE(p->total.cpus, 1);
  EXPECT_GT(p->total.memory_bytes, 0u);
  // With a single node the sums and the maxima come from the same line; a second node would make
  // them differ.
  EXPECT_EQ(p->largest_node, p->total);
  // sinfo has to succeed and print no node here. A failing exit would put its status and standard
  // error into the message instead.
  auto missing = QueryPartition(env, {}, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "sinfo -p nosuch: slurm partition nosuch does not exist or has no nodes");

  testing::TempDir tmp("slurm-probe");
  std::vector<ProbeTarget> targets;
  for (const char* role : {"jobs", "workspace", "containers", "cache"}) {
    std::filesystem::create_directories(tmp.Sub(role));
    targets.push_back({role, tmp.Sub(role)});
  }
  // answer_dir is jobs, itself one of the probed targets, so the loop at the end also checks that
  // no answer is left there. The private directory is only named here, while the four role
  // directories already exist.
  ProbeOptions options{.script_dir = tmp.Sub("private"), .answer_dir = tmp.Sub("jobs"),
                       .timeout = std::chrono::minutes(2)};
  config::Executor executor{.Kind = "slurm", .Partition = (*cluster)->Partition()};
  ProbeResult r = ProbeStorage(env, {}, executor, targets, options);
  EXPECT_TRUE(r.Passed()) << r.error->message() << "\n" << (*cluster)->LogTails();
  for (const auto& t : targets) {
    EXPECT_TRUE(std::filesystem::is_empty(t.dir)) << t.dir;
  }
}

}  // namespace
}  // namespace zavik::slurm
