// The parsers of each detection step on recorded and hand-made text, and
// the JSON form of the inventory.
#include <string>

#include <gtest/gtest.h>

#include "hardware/hardware.h"
#include "hardware/steps.h"

namespace zavik::hardware {
namespace {

// Checks the JSON form in both directions. The encoded texts pin key order and the two shapes of
// the GPU list, and the decode at the end shows that no field is lost on the way back.
TEST(InfoJson, KeysOrderAndNullGPUs) {
  Info info{.OS = "linux", .Architecture = "amd64", .Kernel = "6.1.0", .Hostname = "lab-1",
            .CPUModel = "unknown", .PhysicalCores = 8, .LogicalCPUs = 16,
            .MemoryBytes = 1024, .StorageTotalBytes = 2048, .StorageFreeBytes = 512};
  // Compares the whole text, so a renamed or moved key fails here, as does a change to the line
  // break that EncodeCompact puts at the end.
  EXPECT_EQ(EncodeCompact(ToJson(info)),
            R"({"os":"linux","architecture":"amd64","kernel":"6.1.0","hostname":"lab-1",)"
            R"("cpu_model":"unknown","physical_cores":8,"logical_cpus":16,"memory_bytes":1024,)"
            R"("storage_total_bytes":2048,"storage_free_bytes":512,"gpus":null})"
            "\n");

  // 42949672960 is 40 << 30, which 32 bits cannot hold. The second GPU leaves MemoryBytes at 0, so
  // its object must come out without a memory_bytes key.
  info.GPUs = {{.Vendor = "NVIDIA", .Model = "A100", .MemoryBytes = 42949672960},
               {.Vendor = "AMD", .Model = "Cezanne"}};
  std::string text = EncodeCompact(ToJson(info));
  EXPECT_NE(text.find(R"("gpus":[{"vendor":"NVIDIA","model":"A100","memory_bytes":42949672960},)"
                      R"({"vendor":"AMD","model":"Cezanne"}]})"),
            std::string::npos)
      << text;

  // Encoding the decoded value again covers all the fields at once. The key missing from the
  // second GPU must read back as 0, or it would reappear in this text.
  Info back;
  ASSERT_TRUE(DecodeRecord(text, back));
  EXPECT_EQ(EncodeCompact(ToJson(back)), text);
}

// Keys match whatever their case, unknown keys are skipped, absent keys are no error and a null
// list reads as empty. A value of the wrong type still fails the decode.
TEST(InfoJson, DecodingIsLenientAboutKeysStrictAboutTypes) {
  Info info;
  ASSERT_TRUE(DecodeRecord(R"({"CPU_Model":"x","gpus":null,"extra":1,"Physical_Cores":4})", info));
  EXPECT_EQ(info.CPUModel, "x");
  EXPECT_EQ(info.PhysicalCores, 4);
  EXPECT_TRUE(info.GPUs.empty());

  Info bad;
  auto r = DecodeRecord(R"({"memory_bytes":"lots"})", bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("memory_bytes"), std::string::npos) << r.error().message();
  // A negative number must be refused even inside a list element, not wrapped round to a huge
  // unsigned size. Only the result is checked, not what a failed decode leaves in bad.
  EXPECT_FALSE(DecodeRecord(R"({"gpus":[{"memory_bytes":-1}]})", bad));
}

// The name is what follows the first colon, trimmed, so later colons stay in it. A line without a
// colon is passed over, and the key must start in the first column.
TEST(CPUInfo, ModelName) {
  struct Case {
    const char* cpuinfo;
    const char* model;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: AMD EPYC 7543 32-Core Processor  \n", "AMD EPYC 7543 32-Core Processor"},
      {"model name without colon\nmodel name\t: Second: with colon\n", "Second: with colon"},
      {"model name: first\nmodel name: second\n", "first"},
      {"  model name: indented lines do not count\n", "unknown"},
      {"processor\t: 0\nBogoMIPS\t: 108.00\n", "unknown"},
      {"model name: last line without newline", "last line without newline"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuModelOf(c.cpuinfo), c.model) << c.cpuinfo;

  // A scan stops at an overlong line, as at the end of the file.
  std::string longLine(64 * 1024, 'x');
  // The long line is 7 + 65536 bytes, so the model after it is never reached and the fallback is
  // returned.
  EXPECT_EQ(cpuModelOf("flags: " + longLine + "\nmodel name: after\n"), "unknown");
  EXPECT_EQ(cpuModelOf("model name: before\nflags: " + longLine + "\n"), "before");
  // A line of 65535 bytes is still read, which pins the limit from below.
  EXPECT_EQ(cpuModelOf(std::string(64 * 1024 - 1, 'y') + "\nmodel name: fits\n"), "fits");
}

// Counts distinct pairs, not blocks: the first case holds (0,0), (0,0) and (1,0), giving 2. Its
// last block has no empty line after it, so the end of the text must close a block too. Keys are
// trimmed here, unlike in the model name search, so an indented "core id" counts.
TEST(CPUInfo, PhysicalCores) {
  struct Case {
    std::string cpuinfo;
    int64_t cores;
  } cases[] = {
      // Two hyper-threads of one core, and a core of the other socket.
      {"physical id: 0\ncore id: 0\n\nphysical id: 0\ncore id: 0\n\nphysical id: 1\ncore id: 0\n", 2},
      // Only an empty line ends a block; a line of blanks does not, so the
      // second core id overwrites the first.
      {"physical id: 0\ncore id: 0\n  \ncore id: 1\n\nphysical id: 0\ncore id: 1\n", 1},
      // Values are trimmed; a block lacking either value counts for nothing.
      {"physical id :  0 \n core id\t: 3\n\ncore id: 4\n\nphysical id: 0\n", 1},
      // Without topology lines, the logical CPU count stands in.
      {"processor: 0\n\nprocessor: 1\n", 6},
      {"", 6},
  };
  // The fallback 6 differs from the counts expected of real topology lines, so a wrong fallback
  // cannot pass for a count.
  for (const auto& c : cases) EXPECT_EQ(physicalCoresOf(c.cpuinfo, 6), c.cores) << c.cpuinfo;

  std::string longLine(64 * 1024, 'x');
  // The pair found before the long line is kept and the one after it is lost: 1, neither 2 nor the
  // fallback 6.
  EXPECT_EQ(physicalCoresOf("physical id: 0\ncore id: 0\n\nflags: " + longLine +
                                "\n\nphysical id: 0\ncore id: 1\n",
                            6),
            1);
}

// The number is multiplied by 1024 whether or not a unit follows. The first MemTotal line that has
// a value decides: if that is no valid number the result is 0, even with a good line after it.
// 18446744073709551616 is 2^64, one more than the type holds.
TEST(MemInfo, MemTotal) {
  struct Case {
    const char* meminfo;
    uint64_t bytes;
  } cases[] = {
      {"MemTotal:       24683572 kB\nMemFree: 1 kB\n", 24683572ull * 1024},
      {"MemFree: 5 kB\nMemTotal: 7", 7 * 1024},
      // A line with one field is passed over; the search goes on.
      {"MemTotal:\nMemTotal: 8 kB\n", 8 * 1024},
      {"MemTotal: lots kB\nMemTotal: 8 kB\n", 0},
      {"MemTotal: -8 kB\n", 0},
      {"MemTotal: 18446744073709551616 kB\n", 0},
      {" MemTotal: 8 kB\n", 0},
      {"MemFree: 5 kB\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryBytesOf(c.meminfo), c.bytes) << c.meminfo;
}

// Fields are split at commas and trimmed, and blank lines give no GPU. A missing or non-numeric
// size leaves the memory at 0 but keeps the GPU, so later positions do not shift.
TEST(GPUs, NvidiaSMIOutput) {
  auto gpus = nvidiaGPUsOf(
      " NVIDIA GeForce RTX 3090 , 24576 \n\n  \nTesla K80, [N/A]\nNVIDIA T4\nNVIDIA L4, 23034, extra");
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0].Vendor, "NVIDIA");
  EXPECT_EQ(gpus[0].Model, "NVIDIA GeForce RTX 3090");
  // The size is in MiB, hence the shift by 20: 24576 becomes 24 GiB.
  EXPECT_EQ(gpus[0].MemoryBytes, 24576ull << 20);
  EXPECT_EQ(gpus[1].Model, "Tesla K80");
  EXPECT_EQ(gpus[1].MemoryBytes, 0u);
  EXPECT_EQ(gpus[2].Model, "NVIDIA T4");
  EXPECT_EQ(gpus[2].MemoryBytes, 0u);
  EXPECT_EQ(gpus[3].MemoryBytes, 23034ull << 20);
  EXPECT_TRUE(nvidiaGPUsOf("").empty());
}

// The controller class selects a line, so audio functions of the same vendors are left out. The
// model starts after a colon followed by a blank, since the bus address "00:02.0" has a colon of
// its own; without that separator the whole trimmed line is the model.
TEST(GPUs, LspciLines) {
  struct Case {
    const char* line;
    bool skipNvidia;
    const char* vendor;  // nullptr: the line yields no GPU
    const char* model;
  } cases[] = {
      // "compatible" and "corporation" hold the letters a-t-i, but not the word.
      {"00:02.0 VGA compatible controller: Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
       false, "Intel", "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"},
      {"03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 (rev c1)",
       false, "AMD", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 (rev c1)"},
      {"01:00.0 VGA compatible controller: ATI Technologies Inc RV370 [Radeon X300]", false, "AMD",
       "ATI Technologies Inc RV370 [Radeon X300]"},
      {"01:00.0 VGA compatible controller: NVIDIA Corporation GA102 (rev a1)", false, "NVIDIA",
       "NVIDIA Corporation GA102 (rev a1)"},
      {"01:00.0 VGA compatible controller: NVIDIA Corporation GA102 (rev a1)", true, nullptr, ""},
      {"02:00.0 3D controller: NVIDIA Corporation GA100 [A100 PCIe 40GB]", false, "NVIDIA",
       "NVIDIA Corporation GA100 [A100 PCIe 40GB]"},
      {"03:00.0 VGA compatible controller: ASPEED Technology, Inc. ASPEED Graphics Family (rev 41)",
       false, "GPU", "ASPEED Technology, Inc. ASPEED Graphics Family (rev 41)"},
      {"  VGA COMPATIBLE CONTROLLER without a separator  ", false, "GPU",
       "VGA COMPATIBLE CONTROLLER without a separator"},
      {"03:00.1 Audio device: Advanced Micro Devices, Inc. [AMD/ATI] Navi 21/23 HDMI/DP Audio",
       false, nullptr, ""},
      {"00:1f.3 Audio device: Intel Corporation Cannon Lake PCH cAVS (rev 10)", false, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto gpus = lspciGPUsOf(c.line, c.skipNvidia);
    // Has to come before the comparisons below: comparing a std::string with a null pointer is
    // undefined.
    if (c.vendor == nullptr) {
      EXPECT_TRUE(gpus.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(gpus.size(), 1u) << c.line;
    EXPECT_EQ(gpus[0].Vendor, c.vendor) << c.line;
    EXPECT_EQ(gpus[0].Model, c.model) << c.line;
    EXPECT_EQ(gpus[0].MemoryBytes, 0u) << c.line;
  }
}

// Sizes are matched to GPUs by order alone, passing over other vendors: 100 goes to position 1 and
// 200 to position 3. The AMD GPU left without a value stays at 0.
TEST(GPUs, AMDMemoryGoesToAMDGPUsInOrder) {
  std::vector<GPU> gpus = {{.Vendor = "Intel"}, {.Vendor = "AMD"}, {.Vendor = "NVIDIA"},
                           {.Vendor = "AMD"}, {.Vendor = "AMD"}};
  assignAMDMemory(gpus, {100, 200});
  std::vector<uint64_t> memory;
  for (const auto& g : gpus) memory.push_back(g.MemoryBytes);
  EXPECT_EQ(memory, (std::vector<uint64_t>{0, 100, 0, 200, 0}));

  std::vector<GPU> two = {{.Vendor = "AMD"}, {.Vendor = "AMD"}};
  // With fewer sizes than GPUs, the single value goes to the first and is not repeated for the
  // second.
  assignAMDMemory(two, {17163091968});
  EXPECT_EQ(two[0].MemoryBytes, 17163091968u);
  EXPECT_EQ(two[1].MemoryBytes, 0u);
}

}  // namespace
}  // namespace zavik::hardware
