#include "sys/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "sys/link.h"
#include "sys/process.h"
#include "sys/sha256.h"
#include "sys/subprocess.h"
#include "sys/tail.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zavik::sys {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  testing::TempDir tmp_{"file-test"};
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
  EXPECT_EQ(testing::FileMode(dir_ + "/a"), 0750u);
  EXPECT_EQ(testing::FileMode(deep), 0750u);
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
  EXPECT_EQ(testing::FileMode(p), 0640u);
  EXPECT_FALSE(Exists(p + ".tmp"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.json", "s", kSecretFileMode));
  EXPECT_EQ(testing::FileMode(dir_ + "/secret.json"), 0600u);

  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing-dir/x.json", "x"));
}

// What a writer killed between create and rename leaves is removed; files
// that merely look alike, directories and the targets of links are not.
TEST_F(FileTest, StaleTemporariesAreRemovedAndNothingElse) {
  for (const char* name : {"state.json.tmp.ab12cd34", "job.json.tmp.zzzzzzzz", "state.json",
                           "state.json.tmp.AB12CD34", "state.json.tmp.ab12", "notes.tmp.ab12cd345",
                           "outside"}) {
    testing::WriteFile(dir_ + "/" + name, "x");
  }
  ASSERT_TRUE(MkdirAll(dir_ + "/dir.tmp.abcdefgh"));
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/link.tmp.abcdefgh").c_str()), 0);
  auto dir = Directory::Open(dir_);
  ASSERT_TRUE(dir);

  auto only_job = RemoveStaleTemporaries(*dir, "job.json");
  ASSERT_TRUE(only_job) << only_job.error().message();
  EXPECT_EQ(*only_job, 1);
  EXPECT_TRUE(Exists(dir_ + "/state.json.tmp.ab12cd34"));

  auto any = RemoveStaleTemporaries(*dir);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, 2);
  auto left = ReadDirNames(*dir);
  ASSERT_TRUE(left);
  std::sort(left->begin(), left->end());
  EXPECT_EQ(*left, (std::vector<std::string>{"dir.tmp.abcdefgh", "notes.tmp.ab12cd345", "outside",
                                             "state.json", "state.json.tmp.AB12CD34",
                                             "state.json.tmp.ab12"}));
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

// Planted links: a job directory or a storage role holds entries another
// party wrote. Nothing beneath the root follows them, for reading or writing.
TEST_F(FileTest, DirectoryNeverFollowsLinksBeneathItsRoot) {
  const std::string root = dir_ + "/root", outside = dir_ + "/outside";
  ASSERT_TRUE(MkdirAll(root + "/job"));
  ASSERT_TRUE(MkdirAll(outside));
  ASSERT_TRUE(WriteFileAtomic(outside + "/secret", "secret"));
  std::filesystem::create_symlink(outside, root + "/linked-dir");
  std::filesystem::create_symlink(outside, root + "/job/outputs");
  std::filesystem::create_symlink(outside + "/secret", root + "/job/fastp.log");

  const std::string symlink = "is a symbolic link";
  for (auto [rel, create] : {std::pair{"linked-dir", false}, {"linked-dir/sub", true},
                             {"job/outputs", true}, {"job/outputs/x", true}}) {
    auto d = Directory::Open(root, rel, create);
    ASSERT_FALSE(d) << rel;
    EXPECT_TRUE(d.error().Is(std::errc::too_many_symbolic_link_levels)) << rel;
    EXPECT_NE(d.error().message().find(symlink), std::string::npos) << d.error().message();
  }
  EXPECT_FALSE(Exists(outside + "/sub"));
  EXPECT_FALSE(Exists(outside + "/x"));
  for (const char* bad : {"..", "job/../..", "./job"}) {
    auto d = Directory::Open(root, bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message().rfind("invalid path name", 0), 0u) << d.error().message();
  }

  auto job = Directory::Open(root, "job");
  ASSERT_TRUE(job) << job.error().message();
  auto log = ReadFile(*job, "fastp.log");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "open " + root + "/job/fastp.log: is a symbolic link");
  EXPECT_FALSE(ReadTail(*job, "fastp.log", 10));
  EXPECT_FALSE(FileSHA256(*job, "fastp.log"));
  auto lst = Lstat(*job, "fastp.log");
  ASSERT_TRUE(lst);
  EXPECT_FALSE(lst->IsRegular());

  // Writing over a link's name replaces the link; its target is untouched.
  ASSERT_TRUE(WriteFileAtomic(*job, "fastp.log", "mine"));
  EXPECT_EQ(*ReadFile(outside + "/secret"), "secret");
  EXPECT_EQ(*ReadFile(*job, "fastp.log"), "mine");

  // New directories get the directory mode whatever the umask.
  ::umask(077);
  auto made = Directory::Open(root, "ws/a/b", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), root + "/ws/a/b");
  EXPECT_EQ(testing::FileMode(root + "/ws/a"), 0750u);
  ::umask(022);

  // A size cap stops reading at the cap.
  ASSERT_TRUE(WriteFileAtomic(*made, "big", std::string(1000, 'x')));
  EXPECT_TRUE(ReadFile(*made, "big", 1000));
  auto big = ReadFile(*made, "big", 999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "read " + root + "/ws/a/b/big: file is larger than 999 bytes");
}

// What a job can put where the daemon reads or appends: every kind but a
// regular file is refused at once, naming the file; before the opens were
// made non-blocking the FIFO cases hung.
TEST_F(FileTest, OpensRefuseAnythingButARegularFileWithoutWaiting) {
  const std::string job = dir_ + "/job";
  ASSERT_TRUE(MkdirAll(job + "/dir"));
  testing::WriteFile(job + "/regular", "contents");
  ASSERT_EQ(::symlink((job + "/regular").c_str(), (job + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((job + "/fifo").c_str(), 0640), 0);
  ASSERT_EQ(::mkfifo((job + "/held-fifo").c_str(), 0640), 0);
  // Both ends held: a blocking read would wait for data, a write would fill it.
  Fd holder(::open((job + "/held-fifo").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (job + "/socket").c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto dir = Directory::Open(job);
  ASSERT_TRUE(dir);
  auto other = Directory::Open(dir_);
  ASSERT_TRUE(other);

  // Each open, as the daemon uses it; it fails with the returned error.
  using Open = std::function<Result<void>(const std::string& name)>;
  auto ok = [](auto&& r) -> Result<void> {
    if (!r) return Unexpected(r.error());
    return {};
  };
  struct Way {
    std::string what;
    bool reads;  // a directory is reported as a read of it fails
    Open open;
  } ways[] = {
      {"ReadFile(dir)", true, [&](const std::string& n) { return ok(ReadFile(*dir, n, 100)); }},
      {"ReadFile(path)", true,
       [&](const std::string& n) { return ok(ReadFile(dir->PathOf(n))); }},
      {"ReadTail", true, [&](const std::string& n) { return ok(ReadTail(*dir, n, 100)); }},
      {"FileSHA256", true, [&](const std::string& n) { return ok(FileSHA256(*dir, n)); }},
      {"FileSHA256(path)", true,
       [&](const std::string& n) { return ok(FileSHA256(dir->PathOf(n))); }},
      {"CopyFile source", true,
       [&](const std::string& n) { return CopyFile(*dir, *other, n, 0640); }},
      {"CopyFileAtomic source", true,
       [&](const std::string& n) { return CopyFileAtomic(*dir, *other, n, 0640); }},
      {"append", false,
       [&](const std::string& n) {
         return ok(OpenFile(*dir, n, O_WRONLY | O_CREAT | O_APPEND));
       }},
      {"append(path)", false,
       [&](const std::string& n) {
         return ok(OpenFile(dir->PathOf(n), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW));
       }},
      {"CopyFile target", false,
       [&](const std::string& n) { return CopyFile(*other, *dir, n, 0640); }},
      {"child's log", false,
       [&](const std::string& n) -> Result<void> {
         Command cmd;
         cmd.argv = {"/bin/true"};
         cmd.stdout_to = cmd.stderr_to = Output::kFile;
         cmd.stdout_file = cmd.stderr_file = dir->PathOf(n);
         return ok(Subprocess::Start(cmd));
       }},
  };
  testing::WriteFile(dir_ + "/link", "source of the copies into job/");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& way : ways) {
    for (const std::string name : {"fifo", "held-fifo", "socket", "link", "dir"}) {
      // A path is followed up to its last name; there, only a regular file.
      if (name == "link" && (way.what == "ReadFile(path)" || way.what == "FileSHA256(path)")) {
        continue;
      }
      if (name != "link" && way.what.find("target") != std::string::npos) {
        testing::WriteFile(dir_ + "/" + name, "source");
      }
      const std::string path = job + "/" + name;
      std::string want = "open " + path + ": not a regular file";
      if (name == "link") want = "open " + path + ": is a symbolic link";
      if (name == "dir") want = (way.reads ? "read " : "open ") + path + ": is a directory";
      auto r = way.open(name);
      ASSERT_FALSE(r) << way.what << " " << name;
      EXPECT_EQ(r.error().message(), want) << way.what;
      if (name == "fifo" || name == "held-fifo" || name == "socket") {
        EXPECT_TRUE(r.error().Is(std::errc::not_supported)) << way.what << " " << name;
      }
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Nothing was written into the held FIFO.
  ASSERT_EQ(::fcntl(holder.get(), F_SETFL, O_NONBLOCK), 0);
  char byte;
  EXPECT_EQ(::read(holder.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A regular file still opens, and the descriptor handed on blocks as usual.
  EXPECT_EQ(*ReadFile(*dir, "regular", 100), "contents");
  EXPECT_EQ(*ReadFile(job + "/link"), "contents");
  auto fd = OpenFile(*dir, "regular", O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  auto asked = OpenFile(*dir, "regular", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(asked);
  EXPECT_NE(::fcntl(asked->get(), F_GETFL) & O_NONBLOCK, 0);
  auto made = OpenFile(*dir, "new.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(Exists(job + "/new.log"));
}

TEST(PathTest, DirAndJoin) {
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
  EXPECT_EQ(Base("/a/b/c"), "c");
  EXPECT_EQ(Base("c"), "c");
}

}  // namespace
}  // namespace zavik::sys
