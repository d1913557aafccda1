/*
 * Converts Credentials to and from JSON and loads, replaces or deletes the file that holds them.
 * Encoding and decoding share one field table, so a key cannot differ between the two directions.
 * Loading adds a check that decoding does not make: the server ID and access token must not be
 * empty. Describe builds its text separately from ToJson, whose output contains the token.
 */
#include "identity/credentials.h"

#include <filesystem>
#include <ostream>

#include "base/strings.h"
#include "sys/file.h"

namespace zavik::identity {

// The table's order is the order of keys in the file. Fields marked kOmitEmpty are left out when
// empty, so a record with only an ID and a token has two keys.
constexpr RecordFields kCredentialsFields{
    "Credentials",
    Field{"server_id", &Credentials::ServerID},
    Field{"access_token", &Credentials::AccessToken},
    Field{"mode", &Credentials::Mode, FieldRule::kOmitEmpty},
    Field{"organization_id", &Credentials::OrganizationID, FieldRule::kOmitEmpty},
    Field{"allowed_domains", &Credentials::AllowedDomains, FieldRule::kOmitEmpty},
};

Json ToJson(const Credentials& c) { return kCredentialsFields.Encode(c); }

Result<void> FromJson(const Json& j, Credentials& c) { return kCredentialsFields.Decode(j, c); }

std::string Describe(const Credentials& c) {
  std::vector<std::string> domains;
  // Domains are quoted one by one and then joined with spaces, giving for example ["a.example"
  // "b.example"].
  for (const auto& d : c.AllowedDomains) domains.push_back(Quote(d));
  return fmt::format(
      "server_id={} access_token={} mode={} organization_id={} allowed_domains=[{}]",
      Quote(c.ServerID), c.AccessToken.empty() ? "\"\"" : "[redacted]", Quote(c.Mode),
      Quote(c.OrganizationID), Join(domains, " "));
}

std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << Describe(c); }

std::string CredentialsPath(const std::string& data_dir) {
  return sys::JoinPath(data_dir, kCredentialsFile);
}

Result<Credentials> LoadCredentials(const std::string& data_dir) {
  auto text = sys::ReadFile(CredentialsPath(data_dir));
  if (!text) return Unexpected(text.error());
  Credentials c;
  if (auto r = DecodeRecord(*text, c); !r) return Unexpected(r.error());
  // Absent keys decode without error and leave their fields empty, so this check is what rejects
  // "{}" and "null".
  if (c.ServerID.empty() || c.AccessToken.empty()) return Fail("invalid credentials");
  return c;
}

Result<void> SaveCredentials(const std::string& data_dir, const Credentials& c) {
  if (auto r = sys::MkdirAll(data_dir); !r) return r;
  return sys::WriteFileAtomic(CredentialsPath(data_dir), EncodeIndented(ToJson(c)),
                              sys::kSecretFileMode);
}

Result<void> ClearCredentials(const std::string& data_dir) {
  std::string path = CredentialsPath(data_dir);
  std::error_code ec;
  // The error_code overload reports failure without throwing. It also deletes an empty directory,
  // so a directory at this path is an error only when it has entries.
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Unexpected(ErrnoError(ec.value(), "remove " + path));
  }
  return {};
}

}  // namespace zavik::identity
