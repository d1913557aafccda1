/*
 * Makes, loads and checks the API token, and judges who could change the directories leading to a
 * file. LoadOrCreateToken checks the place, makes the file if there is none, then opens it and
 * lets readToken check what the descriptor holds; ReadToken does only the opening and reading.
 * CheckFilePlace resolves each prefix of the directory path and gives the directories found to
 * checkDirectory, stopping at the first refusal. TokenCheck and BearerToken serve requests and
 * touch no files.
 */
#include "access/token.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/strings.h"

namespace zavik::access {

namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kMinTokenChars = 32;
constexpr off_t kMaxTokenFile = 4096;

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

Result<std::string> randomHex() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so each round goes on where the
  // last one stopped.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(ErrnoError(errno, "getrandom"));
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  // Unlike a memset of a buffer about to go out of scope, this call is not optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

// Writes a new token file at path through a temporary file beside it; an
// existing file (another start made one meanwhile) is kept.
Result<void> createToken(const std::string& path, int gid) {
  auto token = randomHex();
  if (!token) return Unexpected(token.error());
  std::string temp = path + ".new";
  ::unlink(temp.c_str());
  // O_EXCL fails if something has appeared at the name since the unlink. Mode 0600 keeps the group
  // out until the right group is set.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(ErrnoError(errno, "create " + temp));
  std::string text = *token + "\n";
  OPENSSL_cleanse(token->data(), token->size());
  // The order matters: the group is set before the mode lets it read, and the contents are flushed
  // before the file gets its final name. A negative gid leaves the group alone, and a uid of -1
  // the owner.
  bool ok = (gid < 0 || ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0) &&
            ::fchmod(fd, 0640) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // Kept now, since the calls below may change errno.
  int err = errno;
  OPENSSL_cleanse(text.data(), text.size());
  ::close(fd);
  // Where rename would replace an existing file, link fails with EEXIST. That counts as success,
  // and the caller goes on to read the token already there.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  if (!ok) return Unexpected(ErrnoError(err, "write " + path));
  return {};
}

// "root", or "uid N".
std::string userName(uid_t uid) { return uid == 0 ? "root" : fmt::format("uid {}", uid); }

// The group's name, else its number; "" for -1.
std::string groupName(int gid) {
  if (gid < 0) return "";
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown group is no error to getgrgid_r: it returns 0 and leaves found null.
  if (::getgrgid_r(static_cast<gid_t>(gid), &grp, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    return grp.gr_name;
  }
  return std::to_string(gid);
}

// The directories from "/" down to dir, links resolved.
Result<std::vector<std::string>> resolvedChain(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return Unexpected(ErrnoError(errno, "resolve " + dir));
  std::string r(real);
  std::free(real);
  std::vector<std::string> chain{"/"};
  // "/a/b" gives "/", "/a" and "/a/b". "/" alone gives a second "/", which is taken off below.
  for (size_t i = 1; i <= r.size(); ++i) {
    if (i == r.size() || r[i] == '/') chain.push_back(r.substr(0, i));
  }
  if (chain.size() > 1 && chain.back() == "/") chain.pop_back();
  return chain;
}

// One directory of the way to path; holding is true for the directory
// that holds path, named name.
Result<void> checkDirectory(std::string_view what, const std::string& path,
                            const std::string& dir, bool holding, Holder holder) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Unexpected(ErrnoError(errno, "stat " + dir));
  const std::string named = holding ? fmt::format("{} directory {} is", what, dir)
                                    : fmt::format("{} {} is reached through {}, which is",
                                                  what, path, dir);
  // An owner can change the mode of a directory at will, so the mode is worth looking at only when
  // root or this process's user owns it.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail("{} owned by {}, not by {}: chown {} {}", named, userName(st.st_uid),
                userName(::geteuid()), userName(::geteuid()), dir);
  }
  const mode_t mode = st.st_mode & 07777;
  const bool by_others = (mode & S_IWOTH) != 0;
  // Group 0 may write: mode 0775 passes with group 0 and is refused with group 100.
  const bool by_group = (mode & S_IWGRP) != 0 && st.st_gid != 0;
  if (!by_others && !by_group) return {};
  const bool sticky = (mode & S_ISVTX) != 0;
  // In a sticky directory other users may add entries but not rename or remove those they do not
  // own. That will do on the way down and for Holder::kShared, but not in the directory that holds
  // a Holder::kPrivate file.
  if (sticky && !(holding && holder == Holder::kPrivate)) return {};
  const char* who = by_others ? "others" : "its group";
  if (sticky) {
    return Fail("{} writable by {} (mode {:04o}): put the {} in a directory that only {} may "
                "write",
                named, who, mode, what, userName(::geteuid()));
  }
  return Fail("{} writable by {} (mode {:04o}): chmod {:04o} {}", named, who, mode,
              mode & ~mode_t{022}, dir);
}

// The token in an open file, checked; owner, when set, is the only user
// the file may belong to, and gid the group named in the fix.
Result<std::string> readToken(const std::string& path, int fd, std::optional<uid_t> owner = {},
                              int gid = -1) {
  struct stat st{};
  // Asks the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail("api token file {}: not a regular file", path);
  if (owner && st.st_uid != *owner) {
    std::string group = groupName(gid);
    return Fail("api token file {} is owned by {}, not by {}: chown {}{} {}", path,
                userName(st.st_uid), userName(*owner), userName(*owner),
                group.empty() ? "" : ":" + group, path);
  }
  // Group bits are let through, since createToken itself gives the group read access.
  if ((st.st_mode & 0007) != 0) {
    return Fail("api token file {}: every user may read or change it (mode {:04o}): "
                "chmod o-rwx {}",
                path, st.st_mode & 07777, path);
  }
  if (st.st_size > kMaxTokenFile) return Fail("api token file {}: larger than 4 KiB", path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n < 0) return Unexpected(ErrnoError(errno, "read " + path));
  text.resize(static_cast<size_t>(n));
  std::string token(TrimSpace(text));
  OPENSSL_cleanse(text.data(), text.size());
  bool visible = token.size() >= kMinTokenChars;
  // Bytes from 0x80 up fail too: as a signed char they are negative, as an unsigned one they are
  // above 0x7f.
  for (char c : token) visible = visible && c > ' ' && c < 0x7f;
  if (!visible) {
    OPENSSL_cleanse(token.data(), token.size());
    return Fail("api token file {}: the token must be at least {} visible characters without "
                "blanks",
                path, kMinTokenChars);
  }
  return token;
}

}  // namespace

Result<int> GroupID(const std::string& name) {
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  // getgrnam_r returns the error number itself. A 0 with found still null means there is no such
  // group.
  if (rc != 0) return Unexpected(ErrnoError(rc, fmt::format("look up group {}", Quote(name))));
  if (found == nullptr) {
    return Fail("api_group {} does not exist: create it (groupadd --system {}) or name another "
                "group in api_group",
                Quote(name), name);
  }
  return static_cast<int>(grp.gr_gid);
}

Result<void> CheckFilePlace(std::string_view what, const std::string& path, Holder holder) {
  const size_t slash = path.rfind('/');
  // "api.sock" gives ".", "/api.sock" gives "/", and "/run/x/api.sock" gives "/run/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Each directory named on the way is resolved on its own, so a link on
  // the way is judged by the directory that holds it as well as by where
  // it leads.
  std::vector<std::string> named;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') named.push_back(dir.substr(0, i));
  }
  if (named.empty()) named.push_back(dir);
  for (size_t n = 0; n < named.size(); ++n) {
    const bool last = n + 1 == named.size();
    auto chain = resolvedChain(named[n]);
    if (!chain) {
      if (last && chain.error().IsNotFound()) {
        return Unexpected(ErrnoError(ENOENT, fmt::format("{} directory {}", what, dir)));
      }
      return Unexpected(chain.error().Wrapped(fmt::format("{} {}", what, path)));
    }
    for (size_t k = 0; k < chain->size(); ++k) {
      // Only the end of the last chain is the directory that holds the file; it gets the stricter
      // sticky rule and the other wording.
      const bool holding = last && k + 1 == chain->size();
      if (auto r = checkDirectory(what, path, (*chain)[k], holding, holder); !r) return r;
    }
  }
  return {};
}

Result<std::string> LoadOrCreateToken(const std::string& path, int gid) {
  if (auto place = CheckFilePlace("api token file", path, Holder::kShared); !place) {
    // A missing directory is reported as the attempt to make the file in it.
    if (!place.error().IsNotFound()) return Unexpected(place.error());
  }
  struct stat st{};
  // lstat does not follow links, so a link leading nowhere counts as existing: nothing is made,
  // and the open below refuses it.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = createToken(path, gid); !made) {
      return Unexpected(made.error().Wrapped("make the api token file"));
    }
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ReadToken(path);  // the same error, worded once
  // Also reads back a file made just now, so if another start made one first, its token is the one
  // returned.
  auto token = readToken(path, fd, ::geteuid(), gid);
  ::close(fd);
  return token;
}

Result<std::string> ReadToken(const std::string& path) {
  // Non-blocking, so a FIFO put in its place is refused below rather than
  // waited on; reads of a regular file do not change with it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail("api token file {}: is a symbolic link", path);
    // What a socket answers.
    if (errno == ENXIO) return Fail("api token file {}: not a regular file", path);
    return Unexpected(ErrnoError(errno, "open " + path));
  }
  // No owner is passed, so the file's type, mode, size and contents are checked here but not whose
  // it is.
  auto token = readToken(path, fd);
  ::close(fd);
  return token;
}

// Keeps just the digest, not the token itself.
TokenCheck::TokenCheck(std::string_view token) : digest_(sha256(token)) {}

bool TokenCheck::Matches(std::string_view shown) const {
  auto digest = sha256(shown);
  // Both digests are 32 bytes whatever the length of the tokens, and CRYPTO_memcmp takes the same
  // time wherever they differ, so timing does not tell how much of a guess was right.
  return CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      !EqualFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  auto token = TrimSpace(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  // A view into the caller's header text, valid only as long as that is.
  return token;
}

}  // namespace zavik::access
