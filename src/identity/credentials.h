// The node's credentials at the network backend, kept in "credentials.json"
// in the data directory (mode 0600). The node counts as registered exactly
// when LoadCredentials succeeds.
//
// The access token is a secret: it is written only to "credentials.json"
// and sent only to the backend. Describe and operator<< mask it, so it
// never reaches a log line or test output through them.
//
// No lock; each writer replaces the whole file and the last writer wins.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zavik::identity {

inline constexpr char kCredentialsFile[] = "credentials.json";

struct Credentials {
  std::string ServerID{};                     // the node's identifier at the backend
  std::string AccessToken{};                  // bearer credential for the backend; secret
  std::string Mode{};                         // operating mode granted by the backend
  std::string OrganizationID{};               // organization that owns the node
  std::vector<std::string> AllowedDomains{};  // stored only

  bool operator==(const Credentials&) const = default;
};

// The file format: includes the access token. Never log the result.
Json ToJson(const Credentials& c);
Result<void> FromJson(const Json& j, Credentials& c);

// One line for logs and diagnostics with the access token replaced by
// "[redacted]" (an empty token shows as "").
std::string Describe(const Credentials& c);
std::ostream& operator<<(std::ostream& os, const Credentials& c);

// The path of "credentials.json" in data_dir.
std::string CredentialsPath(const std::string& data_dir);

// The stored credentials. Errors: the read error unchanged (IsNotFound()
// when the node is not registered), a decoding error, or "invalid
// credentials" when the server ID or the access token is empty.
Result<Credentials> LoadCredentials(const std::string& data_dir);

// Replaces "credentials.json" with c (data_dir created with mode 0750; the
// file always ends up with mode 0600). Nothing is validated.
Result<void> SaveCredentials(const std::string& data_dir, const Credentials& c);

// Deletes "credentials.json"; a missing file counts as success.
Result<void> ClearCredentials(const std::string& data_dir);

}  // namespace zavik::identity
