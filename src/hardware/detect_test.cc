// Whole detections on recorded machines: kernel files from a fixture tree,
// uname, nvidia-smi and lspci answered by a fake process runner with
// recorded outputs.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "hardware/hardware.h"
#include "hardware/steps.h"
#include "sys/file.h"
#include "sys/host.h"
#include "testing/fake_processes.h"
#include "testing/temp_dir.h"

namespace zavik::hardware {
namespace {

const std::string kTestdata = ZAVIK_HARDWARE_TESTDATA;

class DetectTest : public ::testing::Test {
 protected:
  // Makes program runnable: it prints the recorded output (none when
  // recorded is empty) and exits with status.
  void Install(const std::string& program, const std::string& recorded = "", int status = 0) {
    sys::ProcessResult r = zavik::testing::FakeProcessRunner::Exited(status, "");
    if (!recorded.empty()) r.out = *sys::ReadFile(kTestdata + "/programs/" + recorded);
    fake_.results[program] = r;
  }
  // The programs started, one "name args" line each.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const auto& argv : fake_.calls()) calls.push_back(Join(argv, " "));
    return calls;
  }
  // The environment of a recorded machine.
  sys::Env Machine(const std::string& name) { return fake_.MakeEnv(kTestdata + "/" + name); }

  zavik::testing::TempDir tmp_{"hardware-test"};
  std::string dir_ = tmp_.path();
  zavik::testing::FakeProcessRunner fake_;
};

TEST_F(DetectTest, TwoSocketHyperThreadedServer) {
  Install("uname", "uname-r.txt");
  Info info = DetectAt("/", Machine("two-socket-ht"));
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Architecture, "amd64");
  EXPECT_EQ(info.Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(info.CPUModel, "Intel(R) Xeon(R) CPU E5-2650 v2 @ 2.60GHz");
  EXPECT_EQ(info.PhysicalCores, 16);  // 2 sockets x 8 cores, 32 threads listed
  EXPECT_EQ(info.LogicalCPUs, sys::StartupCPUCount());
  EXPECT_EQ(info.MemoryBytes, 131916008ull * 1024);
  EXPECT_TRUE(info.GPUs.empty());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"uname -r"}));
  // No nvidia-smi and no lspci: "gpus" is null.
  EXPECT_NE(EncodeCompact(ToJson(info)).find(R"("gpus":null})"), std::string::npos);
}

TEST_F(DetectTest, BoardWithoutTopologyOrModelName) {
  Info info = DetectAt("/", Machine("arm-board"));
  EXPECT_EQ(info.CPUModel, "unknown");
  EXPECT_EQ(info.PhysicalCores, info.LogicalCPUs);
  EXPECT_EQ(info.MemoryBytes, 3882092ull * 1024);
  EXPECT_EQ(info.Kernel, "");  // no uname on PATH
  EXPECT_TRUE(Calls().empty());
}

TEST_F(DetectTest, UnreadableKernelFilesAndFailingUname) {
  Install("uname", "uname-r.txt", 1);
  Info info = DetectAt("/", fake_.MakeEnv(dir_ + "/empty-root"));
  EXPECT_EQ(info.Kernel, "");
  EXPECT_EQ(info.CPUModel, "unknown");
  EXPECT_EQ(info.PhysicalCores, 0);
  EXPECT_EQ(info.MemoryBytes, 0u);
  EXPECT_TRUE(info.GPUs.empty());
  EXPECT_FALSE(info.Hostname.empty());
}

TEST_F(DetectTest, NvidiaSMIGPUsComeFirstAndReplaceLspciNvidiaLines) {
  Install("uname", "uname-r.txt");
  Install("nvidia-smi", "nvidia-smi-two.txt");
  Install("lspci", "lspci-nvidia-intel.txt");
  Info info = DetectAt("/", Machine("two-socket-ht"));
  ASSERT_EQ(info.GPUs.size(), 3u);
  EXPECT_EQ(info.GPUs[0].Vendor, "NVIDIA");
  EXPECT_EQ(info.GPUs[0].Model, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(info.GPUs[0].MemoryBytes, 24576ull << 20);
  EXPECT_EQ(info.GPUs[1].Model, "NVIDIA A100-PCIE-40GB");
  EXPECT_EQ(info.GPUs[1].MemoryBytes, 40960ull << 20);
  EXPECT_EQ(info.GPUs[2].Vendor, "Intel");
  EXPECT_EQ(info.GPUs[2].Model, "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]");
  EXPECT_EQ(info.GPUs[2].MemoryBytes, 0u);
  // Exactly the three programs, each once, with these arguments.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "uname -r",
                         "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits",
                         "lspci"}));
}

TEST_F(DetectTest, FailingNvidiaSMILeavesLspciNvidiaLines) {
  Install("nvidia-smi", "nvidia-smi-two.txt", 9);
  Install("lspci", "lspci-nvidia-intel.txt");
  Info info = DetectAt("/", Machine("two-socket-ht"));
  ASSERT_EQ(info.GPUs.size(), 3u);
  EXPECT_EQ(info.GPUs[0].Vendor, "Intel");
  EXPECT_EQ(info.GPUs[1].Vendor, "NVIDIA");
  EXPECT_EQ(info.GPUs[1].Model, "NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)");
  EXPECT_EQ(info.GPUs[1].MemoryBytes, 0u);
  EXPECT_EQ(info.GPUs[2].Model, "NVIDIA Corporation GA100 [A100 PCIe 40GB] (rev a1)");

  // A failing lspci adds nothing either.
  Install("lspci", "lspci-nvidia-intel.txt", 1);
  EXPECT_TRUE(DetectAt("/", Machine("two-socket-ht")).GPUs.empty());
}

TEST_F(DetectTest, AMDVideoMemoryFromSysfs) {
  Install("lspci", "lspci-amd-two.txt");
  sys::Env machine = Machine("amd-workstation");
  // card1 reports 0 and renderD128 does not match the pattern.
  EXPECT_EQ(amdVRAMBytes(machine.proc), (std::vector<uint64_t>{17163091968}));
  Info info = DetectAt("/", machine);
  ASSERT_EQ(info.GPUs.size(), 2u);
  EXPECT_EQ(info.GPUs[0].Vendor, "AMD");
  EXPECT_EQ(info.GPUs[0].Model,
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT] (rev c1)");
  EXPECT_EQ(info.GPUs[0].MemoryBytes, 17163091968u);
  EXPECT_EQ(info.GPUs[1].Vendor, "AMD");
  EXPECT_EQ(info.GPUs[1].MemoryBytes, 0u);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"lspci"}));
}

TEST_F(DetectTest, StorageFiguresOfThePath) {
  auto root = sys::StatFilesystemSpace("/");
  ASSERT_TRUE(root);
  // The size of a filesystem does not change between two calls; free space may.
  sys::Env real;
  EXPECT_EQ(DetectAt("", real).StorageTotalBytes, root->total_bytes);
  EXPECT_EQ(Detect(real).StorageTotalBytes, root->total_bytes);
  EXPECT_GT(DetectAt("/", real).StorageFreeBytes, 0u);

  auto tmp = sys::StatFilesystemSpace(dir_);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(DetectAt(dir_, real).StorageTotalBytes, tmp->total_bytes);

  Info missing = DetectAt(dir_ + "/no/such/dir", real);
  EXPECT_EQ(missing.StorageTotalBytes, 0u);
  EXPECT_EQ(missing.StorageFreeBytes, 0u);
}

TEST_F(DetectTest, ThisMachine) {
  // Reads the real /proc; only sanity can be asserted.
  Info info = DetectAt("/", sys::Env{});
  EXPECT_NE(info.CPUModel, "");
  EXPECT_GE(info.PhysicalCores, 1);
  EXPECT_GT(info.MemoryBytes, 0u);
  auto host = sys::Hostname();
  ASSERT_TRUE(host);
  EXPECT_EQ(info.Hostname, *host);
}

}  // namespace
}  // namespace zavik::hardware
