/*
 * Runs the path overload of ReadTail on real files in a temporary directory, checking the range it
 * picks and the exact text of its errors.
 */
#include "sys/tail.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sys/file.h"
#include "testing/loop_mount.h"

namespace zavik::sys {
namespace {

using zavik::testing::TempDir;

TEST(ReadTailTest, ReturnsTheEndOfTheFile) {
  TempDir tmp("tail");
  const std::string path = tmp.Sub("log");
  std::ofstream(path, std::ios::binary) << "0123456789";

  // The file has ten bytes, so 10 and 11 sit at and just past its length; 0 and -3 must succeed
  // with an empty string.
  struct Case {
    int64_t max;
    std::string want;
  } cases[] = {{4, "6789"}, {10, "0123456789"}, {11, "0123456789"}, {0, ""}, {-3, ""}};
  for (const auto& c : cases) {
    auto got = ReadTail(path, c.max);
    ASSERT_TRUE(got) << c.max << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.max;
  }
}

TEST(ReadTailTest, Errors) {
  TempDir tmp("tail");
  auto missing = ReadTail(tmp.Sub("none"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Sub("none") + ": no such file or directory");

  ASSERT_TRUE(MkdirAll(tmp.Sub("dir")));
  // A directory can be opened read-only, so the failure appears at the first read.
  auto dir = ReadTail(tmp.Sub("dir"), 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + tmp.Sub("dir") + ": is a directory");
}

}  // namespace
}  // namespace zavik::sys
