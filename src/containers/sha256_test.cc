/*
 * Runs fileSHA256 on temporary files, comparing digests with fixed values or with
 * testing::Sha256sum, and checks the errors for a missing path and a directory.
 */
#include <gtest/gtest.h>

#include "containers/internal.h"
#include "testing/apptainer.h"
#include "testing/files.h"

namespace zavik::containers {
namespace {

using testing::WriteFile;

TEST(FileSHA256Test, MatchesKnownDigestsAndSha256sum) {
  zavik::testing::TempDir tmp("sha256");
  struct Case {
    std::string name, content, want;
  };
  std::string large(3 * (1 << 20) + 7, '\0');  // spans several read blocks
  // The low byte of i * 31 repeats every 256 bytes; i >> 9 changes it every 512, so neighbouring
  // stretches differ.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31) ^ (i >> 9));
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"large", large, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp.Sub(c.name);
    WriteFile(path, c.content);
    auto got = internal::fileSHA256(path);
    ASSERT_TRUE(got) << got.error().message();
    // An empty want means no fixed digest: the large case is compared with Sha256sum.
    EXPECT_EQ(*got, c.want.empty() ? testing::Sha256sum(path) : c.want);
  }
}

TEST(FileSHA256Test, ErrorsNameThePath) {
  zavik::testing::TempDir tmp("sha256");
  auto missing = internal::fileSHA256(tmp.Sub("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + tmp.Sub("none") + ": no such file or directory");
  // A directory can be opened but not read, hence "read" in the message instead of "open".
  auto dir = internal::fileSHA256(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace zavik::containers
