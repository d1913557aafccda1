/*
 * Compares the host facts with what uname and nproc print, and checks filesystem space on the root
 * directory and on a missing path.
 */
#include "sys/host.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "sys/process.h"

namespace zavik::sys {
namespace {

std::string output(std::vector<std::string> argv) {
  Command cmd;
  cmd.argv = std::move(argv);
  auto r = RunChecked(cmd);
  // A failed command gives an empty string, so the comparison with a real value fails.
  return r ? std::string(TrimSpace(r->out)) : "";
}

TEST(HostTest, HostnameAndCPUsMatchTheSystemTools) {
  auto name = Hostname();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, output({"uname", "-n"}));
  // nproc counts its own affinity mask, which a child inherits, so a restricted test process still
  // matches.
  EXPECT_EQ(std::to_string(StartupCPUCount()), output({"nproc"}));
}

TEST(HostTest, FilesystemSpace) {
  auto root = StatFilesystemSpace("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_LE(root->available_bytes, root->total_bytes);

  auto missing = StatFilesystemSpace("/zavik-no-such-dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "statfs /zavik-no-such-dir: no such file or directory");
}

}  // namespace
}  // namespace zavik::sys
