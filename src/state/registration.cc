/*
 * Keeps one pairing record as a JSON file under the data directory, using a single field table for
 * both encoding and decoding. Load, save and clear derive the file's location through the same
 * helper, so they meet on the same file, and nothing is cached between calls.
 */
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

constexpr RecordFields kRegistrationFields{
    "Registration",
    Field{"device_id", &Registration::DeviceID},
    Field{"pairing_code", &Registration::PairingCode},
    Field{"verification_uri", &Registration::VerificationURI},
    Field{"expires_at", &Registration::ExpiresAt},
    Field{"poll_interval_seconds", &Registration::PollInterval},
    Field{"status", &Registration::Status},
};

Json ToJson(const Registration& r) { return kRegistrationFields.Encode(r); }

Result<void> FromJson(const Json& j, Registration& r) { return kRegistrationFields.Decode(j, r); }

Result<Registration> LoadRegistration(const std::string& dataDir) {
  const std::string file = path(dataDir);
  auto text = sys::ReadFile(file);
  if (!text) return Unexpected(text.error());
  Registration r;
  // The decoder sees only text, so the path is added to its error here; a read error above goes
  // back unwrapped, which keeps IsNotFound() usable.
  if (auto decoded = DecodeRecord(*text, r); !decoded) {
    return Unexpected(Wrap(decoded.error(), "decode {}", file));
  }
  return r;
}

Result<void> SaveRegistration(const std::string& dataDir, const Registration& r) {
  // Runs before the write, which needs the directory to exist.
  if (auto made = sys::MkdirAll(dataDir); !made) return made;
  return sys::WriteFileAtomic(path(dataDir), EncodeIndented(ToJson(r)));
}

Result<void> ClearRegistration(const std::string& dataDir) {
  const std::string file = path(dataDir);
  // ENOENT passes, so clearing twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(ErrnoError(errno, "remove " + file));
  }
  return {};
}

}  // namespace zavik::state
