#include "sys/host.h"

#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zavik::sys {

namespace {

int64_t countAffinity() {
  // Grow the set until it is large enough for the kernel's CPU count.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int err = errno;
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (err != EINVAL) return 1;
  }
  return 1;
}

// Taken during static initialisation, before main can change the affinity.
const int64_t kStartupCPUs = countAffinity();

}  // namespace

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) return Unexpected(ErrnoError(errno, "gethostname"));
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

int64_t StartupCPUCount() {
  // Zero only when called from another file's static initialiser first.
  return kStartupCPUs != 0 ? kStartupCPUs : countAffinity();
}

Result<FilesystemSpace> StatFilesystemSpace(const std::string& path) {
  struct statfs st{};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Unexpected(ErrnoError(errno, "statfs " + path));
  auto bsize = static_cast<uint64_t>(st.f_bsize);
  return FilesystemSpace{.total_bytes = static_cast<uint64_t>(st.f_blocks) * bsize,
                         .available_bytes = static_cast<uint64_t>(st.f_bavail) * bsize};
}

}  // namespace zavik::sys
