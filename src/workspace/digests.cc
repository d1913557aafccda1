/*
 * Maps file stamps to SHA-256 digests in one process-wide table and hashes a file only when the
 * table cannot answer. FileDigest looks up the current stamp, then the caller's earlier one, and
 * reads the file last. The table's lock covers a single lookup or insertion and is not held while
 * hashing, so two threads may hash the same file at once.
 */
#include "workspace/digests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <map>
#include <mutex>

#include "sys/sha256.h"

namespace zavik::workspace {

namespace {

class DigestTable {
 public:
  void Put(const FileStamp& stamp, const std::string& sha256) {
    std::lock_guard lock(mu_);
    // A stamp already present keeps its place in order_; queuing it twice would let the older
    // entry evict it early. With 4096 stamps held, a new one drops the first queued.
    if (auto [it, added] = digests_.insert_or_assign(stamp, sha256); !added) return;
    order_.push_back(stamp);
    while (order_.size() > kMaxDigests) {
      digests_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::optional<std::string> Get(const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = digests_.find(stamp);
    if (it == digests_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;  // guards digests_ and order_
  std::map<FileStamp, std::string> digests_;
  std::deque<FileStamp> order_;  // oldest first
};

DigestTable& table() {
  // Never deleted, so a thread still running while the process exits can use it.
  static DigestTable* t = new DigestTable;
  return *t;
}

FileStamp stampOf(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                   st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

}  // namespace

Result<FileStamp> StampOf(const sys::Directory& dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Unexpected(ErrnoError(errno, "lstat " + dir.PathOf(name)));
  }
  return stampOf(st);
}

Result<FileStamp> StampOfFd(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  return stampOf(st);
}

void RememberDigest(const FileStamp& stamp, const std::string& sha256) {
  table().Put(stamp, sha256);
}

std::optional<std::string> RememberedDigest(const FileStamp& stamp) { return table().Get(stamp); }

Result<std::string> FileDigest(const sys::Directory& dir, const std::string& name,
                               const std::optional<FileStamp>& before) {
  auto now = StampOf(dir, name);
  if (!now) return Unexpected(now.error());
  if (auto known = RememberedDigest(*now)) return *known;
  if (before) {
    // Taking over the new change time makes the comparison cover only the other four fields.
    FileStamp same_content = *before;
    same_content.ChangedNs = now->ChangedNs;
    if (same_content == *now) {
      if (auto known = RememberedDigest(*before)) {
        RememberDigest(*now, *known);
        return *known;
      }
    }
  }
  auto digest = sys::FileSHA256(dir, name);
  if (!digest) return Unexpected(digest.error());
  // A write during the read changes the stamp; the digest is then returned but not remembered, as
  // it may not match the content either stamp stands for.
  if (auto after = StampOf(dir, name); after && *after == *now) RememberDigest(*now, *digest);
  return digest;
}

}  // namespace zavik::workspace
