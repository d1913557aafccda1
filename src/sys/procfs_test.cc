/*
 * Builds a small tree of fake kernel files in a temporary directory and checks that ProcFs adds
 * the root when reading and removes it from glob results. The directory's own name holds brackets,
 * so each Glob test also exercises the escaping of the root.
 */
#include "sys/procfs.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::sys {
namespace {

class ProcFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
  }
  void Put(const std::string& path, const std::string& text) {
    testing::WriteFile(root_ + path, text);
  }
  // Glob characters in the root must be taken literally.
  testing::TempDir tmp_{"procfs-[test]"};
  std::string root_;
};

TEST_F(ProcFsTest, ReadsUnderTheRoot) {
  Put("/proc/meminfo", "MemTotal: 1 kB\n");
  // The extra slash must be dropped, or root() would differ and the error text below would hold
  // "//proc".
  ProcFs fs(root_ + "/");
  EXPECT_EQ(fs.root(), root_);
  auto text = fs.ReadFile("/proc/meminfo");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "MemTotal: 1 kB\n");

  auto missing = fs.ReadFile("/proc/cpuinfo");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + root_ + "/proc/cpuinfo: no such file or directory");

  // The real machine at the default root.
  EXPECT_TRUE(ProcFs().ReadFile("/proc/self/status"));
}

TEST_F(ProcFsTest, GlobGivesKernelPathsInByteOrder) {
  // In byte order card10 sorts before card2, because '1' is less than '2'; card1 precedes card10,
  // because '/' is less than '0'. renderD128 fails the card* part.
  for (const char* card : {"card2", "card10", "card1", "renderD128"}) {
    Put(std::string("/sys/class/drm/") + card + "/device/mem_info_vram_total", "1\n");
  }
  // card3 matches the directory part but lacks the wanted file, so it must not be listed.
  Put("/sys/class/drm/card3/device/other", "1\n");
  ProcFs fs(root_);
  EXPECT_EQ(fs.Glob("/sys/class/drm/card*/device/mem_info_vram_total"),
            (std::vector<std::string>{"/sys/class/drm/card1/device/mem_info_vram_total",
                                      "/sys/class/drm/card10/device/mem_info_vram_total",
                                      "/sys/class/drm/card2/device/mem_info_vram_total"}));
  EXPECT_TRUE(fs.Glob("/nothing/here/*").empty());
}

}  // namespace
}  // namespace zavik::sys
