#include "sys/file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

namespace zavik::sys {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zavik-file-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  mode_t ModeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, ReadFileTellsNotFoundFromOtherErrors) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
  auto is_dir = ReadFile(dir_);
  ASSERT_FALSE(is_dir);
  EXPECT_FALSE(is_dir.error().IsNotFound());
}

TEST_F(FileTest, MkdirAllCreatesParentsWithDirMode) {
  ::umask(022);
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0750u);
  EXPECT_EQ(ModeOf(deep), 0750u);
  EXPECT_TRUE(MkdirAll(deep));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  auto over_file = MkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(over_file);
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeFileWithMode) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first contents, long\n"));
  ASSERT_TRUE(WriteFileAtomic(p, "second\n"));
  EXPECT_EQ(*ReadFile(p), "second\n");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_FALSE(Exists(p + ".tmp"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.json", "s", kSecretFileMode));
  EXPECT_EQ(ModeOf(dir_ + "/secret.json"), 0600u);

  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing-dir/x.json", "x"));
}

TEST_F(FileTest, FailedWriteLeavesOldFileAndNoTemporary) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old"));
  // A file-size limit makes the write itself fail half-way (as a full disk).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = WriteFileAtomic(p, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(FileTest, ConcurrentWritersOfOneFileAllSucceed) {
  std::string p = dir_ + "/shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      std::string body(10000, static_cast<char>('a' + i));
      for (int n = 0; n < 50; ++n) {
        if (!WriteFileAtomic(p, body)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  std::string final = *ReadFile(p);
  ASSERT_EQ(final.size(), 10000u);
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
}

TEST(PathTest, DirAndJoin) {
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

}  // namespace
}  // namespace zavik::sys
