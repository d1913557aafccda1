#include "access/token.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(ErrnoError(errno, "getrandom"));
    got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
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
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(ErrnoError(errno, "create " + temp));
  std::string text = *token + "\n";
  OPENSSL_cleanse(token->data(), token->size());
  bool ok = (gid < 0 || ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) == 0) &&
            ::fchmod(fd, 0640) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  OPENSSL_cleanse(text.data(), text.size());
  ::close(fd);
  if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(temp.c_str());
  if (!ok) return Unexpected(ErrnoError(err, "write " + path));
  return {};
}

// The token in an open file, checked.
Result<std::string> readToken(const std::string& path, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode)) return Fail("api token file {}: not a regular file", path);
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
  if (rc != 0) return Unexpected(ErrnoError(rc, fmt::format("look up group {}", Quote(name))));
  if (found == nullptr) {
    return Fail("api_group {} does not exist: create it (groupadd --system {}) or name another "
                "group in api_group",
                Quote(name), name);
  }
  return static_cast<int>(grp.gr_gid);
}

Result<std::string> LoadOrCreateToken(const std::string& path, int gid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = createToken(path, gid); !made) {
      return Unexpected(made.error().Wrapped("make the api token file"));
    }
  }
  return ReadToken(path);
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
  auto token = readToken(path, fd);
  ::close(fd);
  return token;
}

TokenCheck::TokenCheck(std::string_view token) : digest_(sha256(token)) {}

bool TokenCheck::Matches(std::string_view shown) const {
  auto digest = sha256(shown);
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
  return token;
}

}  // namespace zavik::access
