#include "state/registration.h"

#include <unistd.h>

#include <cerrno>

#include "sys/file.h"

namespace zavik::state {

namespace {

std::string path(const std::string& dataDir) {
  return sys::JoinPath(dataDir, kRegistrationFile);
}

}  // namespace

Json ToJson(const Registration& r) {
  return ObjectWriter()
      .Add("device_id", r.DeviceID)
      .Add("pairing_code", r.PairingCode)
      .Add("verification_uri", r.VerificationURI)
      .Add("expires_at", r.ExpiresAt)
      .Add("poll_interval_seconds", r.PollInterval)
      .Add("status", r.Status)
      .Take();
}

Result<void> FromJson(const Json& j, Registration& r) {
  return ObjectReader(j, "Registration")
      .Read("device_id", r.DeviceID)
      .Read("pairing_code", r.PairingCode)
      .Read("verification_uri", r.VerificationURI)
      .Read("expires_at", r.ExpiresAt)
      .Read("poll_interval_seconds", r.PollInterval)
      .Read("status", r.Status)
      .Done();
}

Result<Registration> LoadRegistration(const std::string& dataDir) {
  const std::string file = path(dataDir);
  auto text = sys::ReadFile(file);
  if (!text) return Unexpected(text.error());
  Registration r;
  if (auto decoded = DecodeRecord(*text, r); !decoded) {
    return Unexpected(Wrap(decoded.error(), "decode {}", file));
  }
  return r;
}

Result<void> SaveRegistration(const std::string& dataDir, const Registration& r) {
  if (auto made = sys::MkdirAll(dataDir); !made) return made;
  return sys::WriteFileAtomic(path(dataDir), EncodeIndented(ToJson(r)));
}

Result<void> ClearRegistration(const std::string& dataDir) {
  const std::string file = path(dataDir);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(ErrnoError(errno, "remove " + file));
  }
  return {};
}

}  // namespace zavik::state
