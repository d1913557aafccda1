// The local API's bearer token: made once, kept in a file only root and the
// API's group can read, compared without giving its bytes away by timing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zavik::access {

// The gid of the group name. Error: "api_group \"NAME\" does not exist:
// create it (groupadd --system NAME) or name another group in api_group".
Result<int> GroupID(const std::string& name);

// How strictly the directory holding a file is judged by CheckFilePlace.
enum class Holder {
  // It may be writable by others when it is sticky (like /tmp): nobody
  // else can then remove or rename a file that is not theirs.
  kShared,
  // Writable by its owner alone, sticky or not: another user could put a
  // file of their own in the place before the daemon makes it (a socket).
  kPrivate,
};

// Refuses a path whose file someone other than root and this process's
// user could replace: every directory from "/" down to the one holding
// path (each directory named on the way resolved on its own, links
// followed) must be owned by root or by this user, and none but a sticky
// one may be writable by others or by a group other than root's; the
// holding directory, with kPrivate, not even then. Errors name the
// directory and say how to fix it, e.g. "api socket directory DIR is
// writable by others (mode 0777): chmod 0755 DIR"; what names the file
// ("api socket"). A holding directory that does not exist fails with an
// error for which IsNotFound() is true.
Result<void> CheckFilePlace(std::string_view what, const std::string& path, Holder holder);

// The token in the file at path; when there is no file, makes one first:
// 32 bytes from the system's random source as 64 hex digits, mode 0640,
// group gid, put in place whole (a crash leaves no half-written token).
// Refuses a file that every user may read or write, a file that is not a
// regular file (a symbolic link included), one owned by another user than
// this process's, one in a place CheckFilePlace(kShared) refuses, and one
// whose token is shorter than 32 visible characters or holds blanks
// inside; every error names the file, says how to fix it where it can
// and never shows its contents. Nothing is made in a place refused.
Result<std::string> LoadOrCreateToken(const std::string& path, int gid);

// The token in the file at path, checked as LoadOrCreateToken does; never
// makes one. A file the caller may not read fails with the system's error
// ("open PATH: permission denied", Is(std::errc::permission_denied)).
Result<std::string> ReadToken(const std::string& path);

// Checks tokens shown against the one expected. Keeps only the expected
// token's SHA-256, and compares digests in constant time, so neither the
// time taken nor a memory dump gives the token away.
class TokenCheck {
 public:
  explicit TokenCheck(std::string_view token);
  bool Matches(std::string_view shown) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

// The token of an "Authorization" header value "Bearer <token>" (the
// scheme in any case); nullopt for any other form.
std::optional<std::string_view> BearerToken(std::string_view authorization);

}  // namespace zavik::access
