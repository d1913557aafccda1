// The pending pairing with the network backend, kept in "registration.json"
// in the data directory. Only the pairing (agent/pairing.h) writes it;
// whether the node is registered is decided by its credentials, not by this
// file.
//
// No lock; each writer replaces the whole file and the last writer wins.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zavik::state {

inline constexpr char kRegistrationFile[] = "registration.json";

struct Registration {
  std::string DeviceID{};         // the device identity when the pairing started
  std::string PairingCode{};      // what the operator confirms
  std::string VerificationURI{};  // where the operator confirms it
  Time ExpiresAt = kZeroTime;   // UTC
  int64_t PollInterval = 0;     // seconds; advice for clients
  std::string Status{};           // "pending", "expired" or "authorized"
};

// Every key, in field order.
Json ToJson(const Registration& r);
Result<void> FromJson(const Json& j, Registration& r);

// The stored registration. Errors: the read error unchanged (IsNotFound()
// when there is none) or "decode PATH: <decoder message>".
Result<Registration> LoadRegistration(const std::string& dataDir);

// Replaces "registration.json" (two-space indented JSON and a newline, mode
// 0640), creating dataDir with mode 0750 when missing.
Result<void> SaveRegistration(const std::string& dataDir, const Registration& r);

// Deletes "registration.json"; a missing file counts as success.
Result<void> ClearRegistration(const std::string& dataDir);

}  // namespace zavik::state
