// Publishes a job with one large output file and times it beside sha256sum
// of the same file. On one filesystem publication is a hard link plus one
// digest pass, so the two times should be close and the disk should not
// fill by the file's size. Run by bench/publish.sh.
//
//   publish_bench [-size BYTES]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "storage/roles.h"
#include "storage/storage.h"
#include "sys/file.h"
#include "sys/link.h"
#include "sys/process.h"
#include "testing/loop_mount.h"
#include "workspace/workspace.h"

namespace zavik {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Result<void> writeLargeFile(const std::string& path, uint64_t size) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&block[i], &v, 8);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t done = 0; done < size;) {
    // Vary each block so the file is not one repeated megabyte.
    uint64_t stamp = done;
    std::memcpy(block.data(), &stamp, sizeof stamp);
    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  out.close();
  if (!out) return Fail("write {} failed", path);
  return {};
}

// Used bytes of the filesystem holding path, as df reports them.
uint64_t usedBytes(const std::string& path) {
  sys::Command cmd;
  cmd.argv = {"df", "-B1", "--output=used", path};
  auto out = sys::RunChecked(cmd);
  if (!out) return 0;
  auto lines = Split(TrimSpace(out->out), '\n');
  return lines.size() == 2 ? std::strtoull(lines[1].c_str(), nullptr, 10) : 0;
}

int run(int argc, char** argv) {
  FlagSet flags("publish_bench");
  int64_t size = 1ll << 30;
  flags.Int("size", &size, size, "size of the published output file in bytes");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto o = flags.Parse(args); o != FlagSet::Outcome::kOk) {
    return o == FlagSet::Outcome::kHelp ? 0 : 2;
  }

  zavik::testing::TempDir tmp("publish-bench");
  // Workspace storage must be pinned by a filesystem UUID. Use the disk
  // holding /tmp when it has one, else a loop-mounted ext4 image.
  std::string base = tmp.path();
  std::unique_ptr<zavik::testing::LoopMount> loop;
  const sys::Env env;
  auto inspected = storage::Inspect(base, env);
  if (!inspected || !inspected->Verified) {
    uint64_t image = static_cast<uint64_t>(size) * 2 + (256ull << 20);
    fmt::print("{} has no filesystem UUID; using a loop-mounted ext4 image of {} MiB\n", base,
               image >> 20);
    auto fs = zavik::testing::LoopMount::Create({.size_bytes = image, .mount_point = ""});
    if (!fs) {
      fmt::print(stderr, "loop mount: {}\n", fs.error().message());
      return 1;
    }
    loop = std::move(*fs);
    base = loop->MountPoint();
  }
  const std::string dataDir = tmp.Sub("data");
  const std::string jobPath = base + "/jobs/job-bench";
  const std::string root = base + "/workspace";
  for (const auto& dir : {jobPath, root}) {
    if (auto r = sys::MkdirAll(dir); !r) {
      fmt::print(stderr, "{}\n", r.error().message());
      return 1;
    }
  }
  if (auto r = storage::SaveRole(dataDir, "workspace", root, env); !r) {
    fmt::print(stderr, "save workspace role: {}\n", r.error().message());
    return 1;
  }

  const std::string file = jobPath + "/output.fastq";
  fmt::print("writing {} MiB to {}\n", size >> 20, file);
  if (auto r = writeLargeFile(file, static_cast<uint64_t>(size)); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  ::sync();

  // The reference hashers run first, so that all read the file from the
  // page cache alike. sha256sum is the baseline asked for; openssl's
  // digest uses the same library code as SyncJob, so it shows the cost of
  // one hashing pass without the difference between implementations.
  struct Reference {
    std::string label;
    std::vector<std::string> argv;
    double seconds = 0;
    std::string digest;
  };
  std::vector<Reference> refs = {{"sha256sum", {"sha256sum", file}},
                                 {"openssl dgst -sha256", {"openssl", "dgst", "-sha256", "-r", file}}};
  for (auto& ref : refs) {
    if (!sys::LookPath(ref.argv[0])) continue;
    sys::Command cmd;
    cmd.argv = ref.argv;
    auto start = Clock::now();
    auto out = sys::RunChecked(cmd);
    ref.seconds = secondsSince(start);
    if (!out) {
      fmt::print(stderr, "{}: {}\n", ref.label, out.error().message());
      return 1;
    }
    ref.digest = out->out.substr(0, 64);
  }
  if (refs[0].digest.empty()) {
    fmt::print(stderr, "sha256sum not found\n");
    return 1;
  }
  const std::string sumDigest = refs[0].digest;
  const double sumSeconds = refs[0].seconds;

  uint64_t usedBefore = usedBytes(base);
  auto start = Clock::now();
  auto m = workspace::SyncJob(dataDir, "bench", "p", "job-bench", "fastp", "completed", jobPath,
                              {}, {"output.fastq"}, env);
  double syncSeconds = secondsSince(start);
  if (!m) {
    fmt::print(stderr, "SyncJob: {}\n", m.error().message());
    return 1;
  }
  ::sync();
  uint64_t usedAfter = usedBytes(base);

  const std::string published = root + "/workspaces/bench/projects/p/jobs/job-bench/outputs/output.fastq";
  auto src = sys::Stat(file);
  auto dst = sys::Stat(published);
  if (!src || !dst) {
    fmt::print(stderr, "stat failed\n");
    return 1;
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  fmt::print("\n{:<28}{:>10}{:>12}\n", "", "seconds", "MiB/s");
  for (const auto& ref : refs) {
    if (ref.digest.empty()) continue;
    fmt::print("{:<28}{:>10.3f}{:>12.0f}\n", ref.label, ref.seconds, mib / ref.seconds);
  }
  fmt::print("{:<28}{:>10.3f}{:>12.0f}\n", "SyncJob (link + digest)", syncSeconds,
             mib / syncSeconds);
  fmt::print("SyncJob / sha256sum time: {:.2f}\n", syncSeconds / sumSeconds);
  if (!refs[1].digest.empty()) {
    fmt::print("SyncJob / openssl time:   {:.2f}\n", syncSeconds / refs[1].seconds);
  }
  fmt::print("\n");
  fmt::print("digest  sha256sum {}\n        manifest  {}\n        equal: {}\n", sumDigest,
             m->Outputs.at(0).SHA256, sumDigest == m->Outputs.at(0).SHA256 ? "yes" : "NO");
  fmt::print("inode   source {}  published {}  same: {}  link count {}\n", src->Inode,
             dst->Inode, src->SameFile(*dst) ? "yes" : "NO", dst->Links);
  fmt::print("df      used before {} bytes, after {} bytes, grown by {} KiB (file is {} KiB)\n",
             usedBefore, usedAfter,
             (static_cast<int64_t>(usedAfter) - static_cast<int64_t>(usedBefore)) / 1024,
             size / 1024);
  return src->SameFile(*dst) && sumDigest == m->Outputs.at(0).SHA256 ? 0 : 1;
}

}  // namespace
}  // namespace zavik

int main(int argc, char** argv) { return zavik::run(argc, argv); }
