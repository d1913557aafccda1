#include "devbackend/pairing_page.h"

#include <functional>

#include <gtest/gtest.h>

namespace zavik::devbackend {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// 2 cores, 4 threads, 7.5 GiB of memory, 40.5 GiB free storage, one GPU
// with 8 GiB.
hardware::Info machine() {
  return hardware::Info{.Hostname = "lab-1",
                        .CPUModel = "Test CPU",
                        .PhysicalCores = 2,
                        .LogicalCPUs = 4,
                        .MemoryBytes = 15 * kGiB / 2,
                        .StorageTotalBytes = 100 * kGiB,
                        .StorageFreeBytes = 81 * kGiB / 2,
                        .GPUs = {{.Vendor = "NVIDIA", .Model = "T4", .MemoryBytes = 8 * kGiB}}};
}

// Each field up to its bound passes, whole GiB rounded down; one above it
// is named with the machine's figure. Free storage and GPU memory the
// machine did not report bound nothing; memory it did not report admits
// nothing, as on the node.
TEST(PairingPageTest, PolicyFieldsAreHeldToWhatTheNodeTakes) {
  const PolicyForm full{.Cores = 2, .Threads = 4, .RAMGiB = 7, .StorageGiB = 40, .Jobs = 1,
                        .VRAMGiB = 8, .GPU = true};
  struct Case {
    std::string what;
    std::function<void(PolicyForm&, hardware::Info&)> change;
    std::optional<std::string> refusal;
  } cases[] = {
      {"the whole machine", [](PolicyForm&, hardware::Info&) {}, std::nullopt},
      {"one core more", [](PolicyForm& f, hardware::Info&) { f.Cores = 3; },
       "cores 3 is more than the machine's 2 physical cores"},
      {"negative cores", [](PolicyForm& f, hardware::Info&) { f.Cores = -1; },
       "cores -1 is below 0"},
      {"fewer threads than cores", [](PolicyForm& f, hardware::Info&) { f.Threads = 1; },
       "threads 1 is below cores 2"},
      {"one thread more", [](PolicyForm& f, hardware::Info&) { f.Threads = 5; },
       "threads 5 is more than the machine's 4 logical CPUs"},
      {"8 GiB of 7.5", [](PolicyForm& f, hardware::Info&) { f.RAMGiB = 8; },
       "ram_gib 8 is more than the machine's 7 GiB of memory"},
      {"41 GiB of 40.5 free", [](PolicyForm& f, hardware::Info&) { f.StorageGiB = 41; },
       "storage_gib 41 is more than the machine's 40 GiB of free storage"},
      {"too much VRAM", [](PolicyForm& f, hardware::Info&) { f.VRAMGiB = 9; },
       "vram_gib 9 is more than the machine's 8 GiB of memory on GPU 0"},
      {"too much VRAM, GPU not shared",
       [](PolicyForm& f, hardware::Info&) { f.VRAMGiB = 9; f.GPU = false; }, std::nullopt},
      {"GPU memory unknown",
       [](PolicyForm& f, hardware::Info& hw) { f.VRAMGiB = 99; hw.GPUs[0].MemoryBytes = 0; },
       std::nullopt},
      {"free storage unknown",
       [](PolicyForm& f, hardware::Info& hw) { f.StorageGiB = 999; hw.StorageFreeBytes = 0; },
       std::nullopt},
      {"memory unknown", [](PolicyForm&, hardware::Info& hw) { hw.MemoryBytes = 0; },
       "ram_gib 7 is more than the machine's 0 GiB of memory"},
      {"no GPU", [](PolicyForm&, hardware::Info& hw) { hw.GPUs.clear(); },
       "gpu is shared but the machine reports no GPU"},
      {"no inventory",
       [](PolicyForm& f, hardware::Info& hw) { f.Threads = 999; hw = hardware::Info{}; },
       std::nullopt},
      {"no inventory, fewer threads than cores",
       [](PolicyForm& f, hardware::Info& hw) { f.Threads = 1; hw = hardware::Info{}; },
       "threads 1 is below cores 2"},
  };
  for (const auto& c : cases) {
    PolicyForm f = full;
    hardware::Info hw = machine();
    c.change(f, hw);
    EXPECT_EQ(Unfit(f, hw), c.refusal) << c.what;
  }
}

// A node whose process may use fewer CPUs than the machine has cores
// gets a grid it would take: no more cores than threads.
TEST(PairingPageTest, PrefilledCoresNeverExceedThreads) {
  Pending p{.DeviceID = "dev-1", .Code = "ABCD-1234", .Hardware = machine()};
  p.Hardware.PhysicalCores = 16;
  p.Hardware.LogicalCPUs = 2;
  std::string page = RenderPairingPage(p.Code, p);
  EXPECT_NE(page.find(R"(name="cores" min="0" max="16")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(physical cores" value="2">)"), std::string::npos) << page;
  EXPECT_NE(page.find(R"(logical CPUs" value="2">)"), std::string::npos) << page;
}

}  // namespace
}  // namespace zavik::devbackend
