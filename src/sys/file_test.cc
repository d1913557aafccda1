/*
 * Checks the file layer against a real file system: it puts files, links, FIFOs and sockets into a
 * temporary directory, calls the functions of sys/file.h on them, and compares error texts, modes
 * and what is left on disk. FileTest supplies the directory, and BeneathTest adds a root holding
 * links that lead inside and outside it. Error messages are compared in full in many places, so
 * rewording one in the implementation means changing it here too. Some tests alter state of the
 * whole process (the umask, a signal's handling, a resource limit), so they must not share a
 * process with tests running at the same time.
 */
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

// gtest builds a new fixture object for each test, so files made by one test are not seen through
// another's dir_. Tests form their paths by appending "/name" to dir_.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }
  testing::TempDir tmp_{"file-test"};
  std::string dir_;
};

// A directory exists but cannot be read as a file, so its error must not answer IsNotFound(); a
// caller that treats "not found" as "no state yet" depends on that difference.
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
  // The umask is fixed first so the result does not depend on the shell that runs the test. 022
  // takes nothing from 0750, while a directory wrongly made with 0777 would show up as 0755.
  std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_EQ(testing::FileMode(dir_ + "/a"), 0750u);
  EXPECT_EQ(testing::FileMode(deep), 0750u);
  EXPECT_TRUE(MkdirAll(deep));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x"));
  // The parent here is a regular file, so the walk must fail part of the way along the path and
  // not only at its last name.
  auto over_file = MkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(over_file);
}

TEST_F(FileTest, WriteFileAtomicReplacesWholeFileWithMode) {
  std::string p = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first contents, long\n"));
  // The second text is shorter (7 bytes against 21), so writing over the old bytes in place would
  // leave a tail of the first one behind.
  ASSERT_TRUE(WriteFileAtomic(p, "second\n"));
  EXPECT_EQ(*ReadFile(p), "second\n");
  EXPECT_EQ(testing::FileMode(p), 0640u);
  EXPECT_FALSE(Exists(p + ".tmp"));
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/secret.json", "s", kSecretFileMode));
  EXPECT_EQ(testing::FileMode(dir_ + "/secret.json"), 0600u);

  // The write does not make missing parents; callers have to create the directory beforehand.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing-dir/x.json", "x"));
}

// What a writer killed between create and rename leaves is removed; files
// that merely look alike, directories and the targets of links are not.
TEST_F(FileTest, StaleTemporariesAreRemovedAndNothingElse) {
  // Only the first two names fit the pattern of eight lower-case letters or digits. The near
  // misses have upper-case letters, four characters ("ab12") or nine ("ab12cd345") after ".tmp.".
  for (const char* name : {"state.json.tmp.ab12cd34", "job.json.tmp.zzzzzzzz", "state.json",
                           "state.json.tmp.AB12CD34", "state.json.tmp.ab12", "notes.tmp.ab12cd345",
                           "outside"}) {
    testing::WriteFile(dir_ + "/" + name, "x");
  }
  // The name fits the pattern, so only the check of the entry's type keeps this directory.
  ASSERT_TRUE(MkdirAll(dir_ + "/dir.tmp.abcdefgh"));
  // The link's own name fits the pattern and its target's does not: the link must go and "outside"
  // must stay.
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/link.tmp.abcdefgh").c_str()), 0);
  auto dir = Directory::Open(dir_);
  ASSERT_TRUE(dir);

  // With a name given, only job.json.tmp.zzzzzzzz qualifies; the temporary of state.json has to
  // survive this call so that the next one can count it.
  auto only_job = RemoveStaleTemporaries(*dir, "job.json");
  ASSERT_TRUE(only_job) << only_job.error().message();
  EXPECT_EQ(*only_job, 1);
  EXPECT_TRUE(Exists(dir_ + "/state.json.tmp.ab12cd34"));

  // Two entries are left that fit: state.json.tmp.ab12cd34 and link.tmp.abcdefgh.
  auto any = RemoveStaleTemporaries(*dir);
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, 2);
  auto left = ReadDirNames(*dir);
  ASSERT_TRUE(left);
  // A directory is read in no particular order, so the names are sorted before they are compared
  // with the sorted list.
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
  // SIGXFSZ kills the process by default; with the signal ignored, a write past the limit returns
  // EFBIG instead and the error path can run. The limit holds for the whole process, so the old
  // value is kept and put back before anything is asserted.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
  // limit, but could not undo a lowered hard limit.
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // Of the 4096 bytes, 1024 fit below the limit. The first write can therefore be a short one, and
  // the failure comes when the rest is retried, with a partly filled temporary file already on
  // disk.
  auto r = WriteFileAtomic(p, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(*ReadFile(p), "old");
  // One entry means that state.json is alone in the directory, so the partial temporary file was
  // removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

// Eight threads replace one path 50 times each, 400 replacements in all. A temporary name shared
// between writers would show up as a failed call or as a file of mixed contents.
TEST_F(FileTest, ConcurrentWritersOfOneFileAllSucceed) {
  std::string p = dir_ + "/shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      // Each thread writes a single letter of its own, 'a' to 'h', which makes a mixture of two
      // writers visible.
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
  // Which thread wins is open, so the test asks only for 10000 bytes that all equal the first one.
  EXPECT_EQ(final.find_first_not_of(final[0]), std::string::npos);
}

// Planted links: a job directory or a storage role holds entries another
// party wrote. Nothing beneath the root follows them, for reading or writing.
TEST_F(FileTest, DirectoryNeverFollowsLinksBeneathItsRoot) {
  // The two directories are siblings: outside holds what must stay unread and unchanged, and the
  // links under root point at it.
  const std::string root = dir_ + "/root", outside = dir_ + "/outside";
  ASSERT_TRUE(MkdirAll(root + "/job"));
  ASSERT_TRUE(MkdirAll(outside));
  ASSERT_TRUE(WriteFileAtomic(outside + "/secret", "secret"));
  std::filesystem::create_symlink(outside, root + "/linked-dir");
  std::filesystem::create_symlink(outside, root + "/job/outputs");
  std::filesystem::create_symlink(outside + "/secret", root + "/job/fastp.log");

  const std::string symlink = "is a symbolic link";
  // The link is the last name in two cases and a middle one in the other two. Those with create
  // set also show that no directory is made on the far side of a link, which the checks on
  // outside/sub and outside/x confirm.
  for (auto [rel, create] : {std::pair{"linked-dir", false}, {"linked-dir/sub", true},
                             {"job/outputs", true}, {"job/outputs/x", true}}) {
    auto d = Directory::Open(root, rel, create);
    ASSERT_FALSE(d) << rel;
    EXPECT_TRUE(d.error().Is(std::errc::too_many_symbolic_link_levels)) << rel;
    EXPECT_NE(d.error().message().find(symlink), std::string::npos) << d.error().message();
  }
  EXPECT_FALSE(Exists(outside + "/sub"));
  EXPECT_FALSE(Exists(outside + "/x"));
  // A "." or ".." is refused wherever it stands, even in "./job", which would lead to a directory
  // that exists.
  for (const char* bad : {"..", "job/../..", "./job"}) {
    auto d = Directory::Open(root, bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message().rfind("invalid path name", 0), 0u) << d.error().message();
  }

  // "job" is a real directory, so it opens; from here on the link is the last name, looked up in a
  // directory already open.
  auto job = Directory::Open(root, "job");
  ASSERT_TRUE(job) << job.error().message();
  auto log = ReadFile(*job, "fastp.log");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "open " + root + "/job/fastp.log: is a symbolic link");
  EXPECT_FALSE(ReadTail(*job, "fastp.log", 10));
  EXPECT_FALSE(FileSHA256(*job, "fastp.log"));
  // Lstat describes the link itself, so it succeeds where the opens fail and reports something
  // that is not a regular file.
  auto lst = Lstat(*job, "fastp.log");
  ASSERT_TRUE(lst);
  EXPECT_FALSE(lst->IsRegular());

  // Writing over a link's name replaces the link; its target is untouched.
  ASSERT_TRUE(WriteFileAtomic(*job, "fastp.log", "mine"));
  EXPECT_EQ(*ReadFile(outside + "/secret"), "secret");
  EXPECT_EQ(*ReadFile(*job, "fastp.log"), "mine");

  // New directories get the directory mode whatever the umask.
  ::umask(077);
  // A plain mkdir with 0750 under umask 077 would give 0700, so the mode has to be set apart from
  // the creation.
  auto made = Directory::Open(root, "ws/a/b", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), root + "/ws/a/b");
  EXPECT_EQ(testing::FileMode(root + "/ws/a"), 0750u);
  ::umask(022);

  // A size cap stops reading at the cap.
  ASSERT_TRUE(WriteFileAtomic(*made, "big", std::string(1000, 'x')));
  // The cap is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999.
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
    // The bound name stays on disk after the descriptor is closed at the end of the block, which
    // leaves a socket entry with no listener.
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (job + "/socket").c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto dir = Directory::Open(job);
  ASSERT_TRUE(dir);
  // This is the parent of job/ and serves as the other side of the copies: their target when job/
  // is read, their source when job/ is written.
  auto other = Directory::Open(dir_);
  ASSERT_TRUE(other);

  // Each open, as the daemon uses it; it fails with the returned error.
  using Open = std::function<Result<void>(const std::string& name)>;
  // Drops the value of a result and keeps its error, so that opens, reads and process starts with
  // different result types fit the one signature.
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
         // The output file is opened as part of starting the child, so the refusal has to come
         // back from Start with the same text as a direct open gives.
         Command cmd;
         cmd.argv = {"/bin/true"};
         cmd.stdout_to = cmd.stderr_to = Output::kFile;
         cmd.stdout_file = cmd.stderr_file = dir->PathOf(n);
         return ok(Subprocess::Start(cmd));
       }},
  };
  // CopyFile uses one name on both sides. The source must therefore be a regular file called
  // "link" in the parent directory, so that the error can only come from the link in job/.
  testing::WriteFile(dir_ + "/link", "source of the copies into job/");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& way : ways) {
    for (const std::string name : {"fifo", "held-fifo", "socket", "link", "dir"}) {
      // A path is followed up to its last name; there, only a regular file.
      if (name == "link" && (way.what == "ReadFile(path)" || way.what == "FileSHA256(path)")) {
        continue;
      }
      // Gives the copies into job/ a readable source of the same name. "link" was written before
      // the loop and is left out here.
      if (name != "link" && way.what.find("target") != std::string::npos) {
        testing::WriteFile(dir_ + "/" + name, "source");
      }
      const std::string path = job + "/" + name;
      // Of the kinds tried, only a directory has a message that depends on the way of opening:
      // "read" for the ways that read, "open" for those that write.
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
  // The bound covers all ways and names together, so an open that gives up only after waiting a
  // while fails here as well.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Nothing was written into the held FIFO.
  ASSERT_EQ(::fcntl(holder.get(), F_SETFL, O_NONBLOCK), 0);
  // With O_NONBLOCK set, reading an empty FIFO that still has a writer gives EAGAIN. The holder is
  // that writer; without one the read would return 0, and a byte left by any of the opens would
  // return 1.
  char byte;
  EXPECT_EQ(::read(holder.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A regular file still opens, and the descriptor handed on blocks as usual.
  EXPECT_EQ(*ReadFile(*dir, "regular", 100), "contents");
  // The path form follows links, the last name included, so the same link that the directory form
  // refuses can be read here.
  EXPECT_EQ(*ReadFile(job + "/link"), "contents");
  auto fd = OpenFile(*dir, "regular", O_WRONLY | O_APPEND);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  // The flag is cleared only when the caller did not ask for it; here it was asked for and must
  // still be set.
  auto asked = OpenFile(*dir, "regular", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(asked);
  EXPECT_NE(::fcntl(asked->get(), F_GETFL) & O_NONBLOCK, 0);
  auto made = OpenFile(*dir, "new.log", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(Exists(job + "/new.log"));
}

TEST(FindAllowedTest, PicksTheLongestRootHoldingThePath) {
  // "/scratch/" keeps its slash in the error text, which lists the roots as configured, but loses
  // it in the returned root.
  const std::vector<std::string> roots = {"/data", "/scratch/", "/data/deep"};
  const std::string listed = "(allowed_file_directories: /data, /scratch/, /data/deep)";
  // The pair "/data/deep", "/data" reverses the order of the main list, so the longest root must
  // win and not merely the last match. "/database/x" begins with the string "/data" but lies in
  // another directory. Roots that are relative or contain ".." are still listed in the message
  // although they hold nothing.
  struct Case {
    std::vector<std::string> roots;
    std::string path;
    std::string root, rel;  // wanted when error is empty
    std::string error;
  } cases[] = {
      {roots, "/data/run/a.fq", "/data", "run/a.fq", ""},
      {roots, "/scratch/x", "/scratch", "x", ""},
      {roots, "/data/deep/x/y", "/data/deep", "x/y", ""},
      {{"/data/deep", "/data"}, "/data/deep/x", "/data/deep", "x", ""},
      {{"/"}, "/etc/hosts", "/", "etc/hosts", ""},
      // Names, not prefixes of strings; a root holds only what is beneath it.
      {roots, "/database/x", "", "", "path /database/x is not inside a directory this node allows " + listed},
      {roots, "/data", "", "", "path /data is not inside a directory this node allows " + listed},
      {{"relative", "/data/../etc"}, "/etc/x", "", "",
       "path /etc/x is not inside a directory this node allows (allowed_file_directories: "
       "relative, /data/../etc)"},
      {{}, "/data/x", "", "",
       "path /data/x is not inside a directory this node allows (none are allowed: an "
       "administrator sets allowed_file_directories)"},
      {roots, "/data/../etc/passwd", "", "", "path /data/../etc/passwd must be absolute and normal"},
      {roots, "data/x", "", "", "path data/x must be absolute and normal"},
      {roots, "/data//x", "", "", "path /data//x must be absolute and normal"},
      {roots, "/data/./x", "", "", "path /data/./x must be absolute and normal"},
      {roots, "/data/x/", "", "", "path /data/x/ must be absolute and normal"},
      {roots, "", "", "", "path  must be absolute and normal"},
  };
  for (const auto& c : cases) {
    auto got = FindAllowed(c.roots, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->root, c.root) << c.path;
      EXPECT_EQ(got->rel, c.rel) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The tree of a directory an administrator allows, with what a user could
// have put into it.
class BeneathTest : public FileTest {
 protected:
  void SetUp() override {
    // Must run first, because both paths below are built from dir_.
    FileTest::SetUp();
    root_ = dir_ + "/allowed";
    outside_ = dir_ + "/outside";
    testing::WriteFile(root_ + "/in/file", "inside");
    testing::WriteFile(outside_ + "/secret", "secret");
    // A relative target is resolved from the directory holding the link, so this one leads to
    // root_/in/file and stays inside.
    std::filesystem::create_symlink("in/file", root_ + "/inside-link");
    std::filesystem::create_symlink(outside_ + "/secret", root_ + "/absolute-link");
    // From root_/in, the first ".." reaches root_ and the second dir_, so this link leaves the
    // root by climbing. The one before it leaves by an absolute target.
    std::filesystem::create_symlink("../../outside/secret", root_ + "/in/dotdot-link");
    std::filesystem::create_directory_symlink(outside_, root_ + "/outside-dir");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0640), 0);
  }
  // root_ plays the allowed directory; outside_ lies beside it and must come through unread and
  // unchanged.
  std::string root_, outside_;
};

TEST_F(BeneathTest, OpenBeneathFollowsOnlyLinksThatStayInside) {
  const std::string outside = ": outside " + root_;
  // ".." is not refused as such: "in/../inside-link" never rises above the root and opens. An
  // absolute rel is named alone in its error, without the root in front.
  struct Case {
    std::string rel;
    int flags;
    std::string error;  // empty: opens and reads "inside"
  } cases[] = {
      {"in/file", O_RDONLY, ""},
      {"inside-link", O_RDONLY, ""},
      {"in/../inside-link", O_RDONLY, ""},
      {"absolute-link", O_RDONLY, "open " + root_ + "/absolute-link" + outside},
      {"in/dotdot-link", O_RDONLY, "open " + root_ + "/in/dotdot-link" + outside},
      {"../outside/secret", O_RDONLY, "open " + root_ + "/../outside/secret" + outside},
      {outside_ + "/secret", O_RDONLY, "open " + outside_ + "/secret" + outside},
      {"outside-dir/new", O_WRONLY | O_CREAT, "open " + root_ + "/outside-dir/new" + outside},
      {"fifo", O_RDONLY, "open " + root_ + "/fifo: not a regular file"},
      {"fifo", O_WRONLY, "open " + root_ + "/fifo: not a regular file"},
      {"in", O_RDONLY, "open " + root_ + "/in: not a regular file"},
      {"in/missing", O_RDONLY, "open " + root_ + "/in/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    // The root is passed with a trailing "/", yet the expected messages have a single slash
    // between root and rel.
    auto fd = OpenBeneath(root_ + "/", c.rel, c.flags, 0640);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.rel << ": " << fd.error().message();
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.rel;
      char buf[16] = {};
      // "inside" is 6 bytes long, and the zeroed buffer supplies the terminator that the string
      // comparison needs.
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6) << c.rel;
      EXPECT_STREQ(buf, "inside");
    } else {
      ASSERT_FALSE(fd) << c.rel;
      EXPECT_EQ(fd.error().message(), c.error);
    }
  }
  EXPECT_TRUE(OpenBeneath(root_, "in/missing", O_RDONLY).error().IsNotFound());
  EXPECT_TRUE(
      OpenBeneath(root_, "absolute-link", O_RDONLY).error().Is(std::errc::cross_device_link));
  // The case with O_CREAT went through the link outside-dir, so a file here would mean that the
  // refusal came after the creation.
  EXPECT_FALSE(Exists(outside_ + "/new"));
  auto made = OpenBeneath(root_, "in/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(Exists(root_ + "/in/new"));
}

TEST_F(BeneathTest, MakeDirsAndOpenDirsNeverFollowALink) {
  auto base = Directory::Open(root_);
  ASSERT_TRUE(base);
  ::umask(077);
  auto made = MakeDirs(*base, "out/a/b");
  ::umask(022);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->path(), root_ + "/out/a/b");
  EXPECT_EQ(testing::FileMode(root_ + "/out/a"), 0750u);
  // Repeating the call finds each directory present, which is not an error.
  EXPECT_TRUE(MakeDirs(*base, "out/a/b"));
  EXPECT_EQ(OpenDirs(*base, "out/a")->path(), root_ + "/out/a");

  // An empty make marks a path that MakeDirs would create, so only OpenDirs is tried on it.
  // Running MakeDirs there would also make in/missing exist and spoil the not-found check after
  // the loop.
  struct Case {
    std::string rel;
    std::string make, open;  // the errors of MakeDirs and OpenDirs
  } cases[] = {
      {"outside-dir/sub", "open " + root_ + "/outside-dir: is a symbolic link",
       "open " + root_ + "/outside-dir: is a symbolic link"},
      {"in/file/sub", "mkdir " + root_ + "/in/file: not a directory",
       "open " + root_ + "/in/file: not a directory"},
      {"in/missing/sub", "", "open " + root_ + "/in/missing: no such file or directory"},
      {"", "invalid path name \"\"", "invalid path name \"\""},
      {"/in", "invalid path name \"/in\"", "invalid path name \"/in\""},
      {"in//x", "invalid path name \"in//x\"", "invalid path name \"in//x\""},
      {"in/./x", "invalid path name \"in/./x\"", "invalid path name \"in/./x\""},
      {"in/../x", "invalid path name \"in/../x\"", "invalid path name \"in/../x\""},
      {"in/", "invalid path name \"in/\"", "invalid path name \"in/\""},
  };
  for (const auto& c : cases) {
    if (!c.make.empty()) {
      auto m = MakeDirs(*base, c.rel);
      ASSERT_FALSE(m) << c.rel;
      EXPECT_EQ(m.error().message(), c.make);
    }
    auto o = OpenDirs(*base, c.rel);
    ASSERT_FALSE(o) << c.rel;
    EXPECT_EQ(o.error().message(), c.open);
  }
  EXPECT_TRUE(OpenDirs(*base, "in/missing/sub").error().IsNotFound());
  // Neither the path through the link nor "in/../x", which would resolve to root_/x, may have left
  // a directory behind.
  EXPECT_FALSE(Exists(outside_ + "/sub"));
  EXPECT_FALSE(Exists(root_ + "/x"));
}

TEST_F(FileTest, CopyHashedStopsAtItsLimitAndLeavesNothingBehind) {
  // More than one buffer, so pieces are hashed in order.
  std::string data(Sha256Pipe::kBufferBytes * 2 + 12345, '\0');
  // Fills the data with a sequence of the values 0 to 250 that repeats every 251 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
  // The prefix is 7 bytes, the offset that source() seeks to; a copy starting at 0 would differ in
  // both size and digest.
  testing::WriteFile(dir_ + "/source", "skipped" + data);
  Sha256 sha;
  sha.Update(data);
  const std::string digest = sha.Hex();
  auto to = Directory::Open(dir_, "to", /*create=*/true);
  ASSERT_TRUE(to);
  // A copy moves the offset to the end of the input, so each call needs a descriptor of its own.
  // The temporary Fd lives until the end of the full expression, which keeps source().get() open
  // throughout the copy.
  auto source = [&] {
    Fd fd(::open((dir_ + "/source").c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), 7, SEEK_SET);  // copied from the current offset
    return fd;
  };

  ::umask(077);
  // The limit equals the input's size exactly, which must still succeed; one byte less fails
  // further down.
  auto copied = CopyHashed(source().get(), *to, "exact", data.size());
  ::umask(022);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->bytes, data.size());
  EXPECT_EQ(copied->sha256, digest);
  EXPECT_EQ(*ReadFile(dir_ + "/to/exact"), data);
  EXPECT_EQ(testing::FileMode(dir_ + "/to/exact"), 0640u);
  EXPECT_EQ(CopyHashed(source().get(), *to, "unlimited", kNoSizeLimit)->sha256, digest);

  auto over = CopyHashed(source().get(), *to, "over", data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            fmt::format("input exceeds limit: more than {} bytes", data.size() - 1));
  EXPECT_TRUE(over.error().Is(std::errc::file_too_large));

  std::stop_source stopped;
  // Stop is requested before the copy begins, so the outcome does not depend on timing.
  stopped.request_stop();
  auto canceled = CopyHashed(source().get(), *to, "canceled", kNoSizeLimit, stopped.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");

  // The cleanup after an error must cover only a file that this call made: here the name was
  // taken, and the earlier copy has to keep its contents.
  auto taken = CopyHashed(source().get(), *to, "exact", kNoSizeLimit);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "open " + dir_ + "/to/exact: file exists");
  EXPECT_EQ(*ReadFile(dir_ + "/to/exact"), data);
  // The copies that went over the limit or were canceled left no entry, neither whole nor partial.
  EXPECT_EQ(testing::ListDir(dir_ + "/to"), (std::vector<std::string>{"exact", "unlimited"}));
}

TEST_F(BeneathTest, ReplaceBeneathSwapsInTheWholeFileOrNothing) {
  testing::WriteFile(root_ + "/in/result", "an earlier, longer result");
  testing::WriteFile(dir_ + "/source", "new result");
  auto source = [&] { return Fd(::open((dir_ + "/source").c_str(), O_RDONLY | O_CLOEXEC)); };

  // Covers a name that exists, with longer contents than the new ones, and one that does not exist
  // yet.
  for (const char* rel : {"in/result", "in/fresh"}) {
    auto r = ReplaceBeneath(source().get(), root_, rel);
    ASSERT_TRUE(r) << rel << ": " << r.error().message();
    EXPECT_EQ(r->bytes, 10u);
    EXPECT_EQ(r->sha256, SHA256Hex("new result"));
    EXPECT_EQ(*ReadFile(root_ + "/" + rel), "new result");
    EXPECT_EQ(testing::FileMode(root_ + "/" + rel), 0640u);
  }

  const std::string outside = ": outside " + root_;
  // The last name is judged more strictly than the directories before it: "inside-link" is refused
  // although its target lies inside the root, because a rename would replace the link itself.
  // Directory errors name the directory part, so "missing/x" reports ROOT/missing.
  struct Case {
    std::string rel;
    std::string error;
  } cases[] = {
      {"outside-dir/secret", "open " + root_ + "/outside-dir" + outside},
      {"in/../../outside/x", "open " + root_ + "/in/../../outside" + outside},
      {"/tmp/x", "open /tmp/x" + outside},
      {"in", "open " + root_ + "/in: not a regular file"},
      {"inside-link", "open " + root_ + "/inside-link: not a regular file"},
      {"fifo", "open " + root_ + "/fifo: not a regular file"},
      {"missing/x", "open " + root_ + "/missing: no such file or directory"},
      {"in/..", "invalid path name \"in/..\""},
      {"in/", "invalid path name \"in/\""},
  };
  for (const auto& c : cases) {
    auto r = ReplaceBeneath(source().get(), root_, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(*ReadFile(outside_ + "/secret"), "secret");
  // Listing the directory also shows that no temporary file was made on the far side of
  // outside-dir.
  EXPECT_EQ(testing::ListDir(outside_), (std::vector<std::string>{"secret"}));
  EXPECT_EQ(*ReadFile(root_ + "/inside-link"), "inside");  // the link is left, not written through

  std::stop_source stopped;
  stopped.request_stop();
  auto canceled = ReplaceBeneath(source().get(), root_, "in/result", stopped.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(*ReadFile(root_ + "/in/result"), "new result");
  // dotdot-link and file come from SetUp, fresh and result from the loop above; a temporary file
  // left by the canceled call would appear as a fifth name.
  EXPECT_EQ(testing::ListDir(root_ + "/in"),
            (std::vector<std::string>{"dotdot-link", "file", "fresh", "result"}));
}

// These helpers are checked on strings alone. The edges are the root, where the parent of "/a" is
// "/" and not an empty string, a bare name, whose directory is ".", and a directory already ending
// in "/", which must not give a double slash.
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
