#include "runtime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zavik::runtime {
namespace {

// PATH is replaced by directories of the test's own, so the host's real
// runtimes never show up.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  // Places a program (a marker file that fails if it is ever run) at
  // dir_/sub/name and returns its path.
  std::string Fake(const std::string& sub, const std::string& name, mode_t mode = 0755) {
    std::string path = dir_ + "/" + sub + "/" + name;
    testing::WriteFile(path, "#!/bin/sh\ntouch " + dir_ + "/ran\nexit 1\n", mode);
    return path;
  }
  // PATH is value until the next call or the end of the test.
  void SetPath(const std::string& value) { path_.emplace("PATH", value); }

  testing::TempDir tmp_{"runtime-test"};
  std::string dir_;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(RuntimeTest, FoundRuntimesInFixedOrderWithTheirPaths) {
  std::string docker = Fake("a", "docker");
  std::string apptainer = Fake("b", "apptainer");
  Fake("a", "podman", 0644);  // present but not executable
  std::string later_docker = Fake("b", "docker");
  SetPath(dir_ + "/a:" + dir_ + "/b");

  auto found = Detect(sys::Env{});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (Runtime{.Name = "apptainer", .Path = apptainer}));
  EXPECT_EQ((*found)[1], (Runtime{.Name = "docker", .Path = docker}));  // first on PATH wins
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran"));  // nothing is run
  EXPECT_EQ(EncodeCompact(EncodeValue(found)),
            R"([{"name":"apptainer","path":")" + apptainer + R"("},{"name":"docker","path":")" +
                docker + "\"}]\n");

  Fake("c", "singularity");
  Fake("c", "podman");
  SetPath(dir_ + "/c");
  found = Detect(sys::Env{});
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Name, "singularity");
  EXPECT_EQ((*found)[1].Name, "podman");
}

TEST_F(RuntimeTest, NoRuntimeGivesNoListWrittenAsNull) {
  std::filesystem::create_directories(dir_ + "/empty");
  for (std::string path : {dir_ + "/empty", dir_ + "/missing"}) {
    SetPath(path);
    auto found = Detect(sys::Env{});
    EXPECT_FALSE(found.has_value()) << path;
    EXPECT_EQ(EncodeCompact(EncodeValue(found)), "null\n") << path;
  }
}

TEST(RuntimeRecordTest, ReadsBackWhatItWritesAndOmitsEmptyPath) {
  EXPECT_EQ(EncodeCompact(ToJson(Runtime{.Name = "docker"})), R"({"name":"docker"})" "\n");
  std::optional<std::vector<Runtime>> list;
  ASSERT_TRUE(DecodeValue(ParseJson(R"([{"Name": "podman", "PATH": "/usr/bin/podman"}])").value(),
                          list, "runtimes"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->at(0), (Runtime{.Name = "podman", .Path = "/usr/bin/podman"}));
}

}  // namespace
}  // namespace zavik::runtime
