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

// The token in the file at path; when there is no file, makes one first:
// 32 bytes from the system's random source as 64 hex digits, mode 0640,
// group gid, put in place whole (a crash leaves no half-written token).
// Refuses a file that every user may read or write, a file that is not a
// regular file (a symbolic link included), and one whose token is shorter
// than 32 visible characters or holds blanks inside; every error names the
// file and never shows its contents.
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
