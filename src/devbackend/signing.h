// Signed object URLs of the development backend: a signature binds one
// method, one job ID, one object name and one expiry second under the
// process's signing key. Whoever holds the URL may use it until then.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "sys/env.h"

namespace zavik::devbackend {

// The signing key: env's dev_signing_key setting (ZAVIK_DEV_SIGNING_KEY)
// when it is given (at least 16 bytes, else an error), otherwise 33 fresh
// bytes from the secure random source. Never logged or shown.
Result<std::string> SigningKey(const sys::Env& env);

// The job ID or object name as it stands in a URL path: "%", "/", "?",
// "#" and space become "%25", "%2F", "%3F", "%23" and "%20"; nothing else
// changes.
std::string URLPath(std::string_view s);

// HMAC-SHA256 under key of "METHOD\nJOB\nNAME\nEXPIRES" (unescaped), as 64
// lower-case hexadecimal digits.
std::string ObjectSignature(std::string_view key, std::string_view method, std::string_view jobID,
                            std::string_view name, std::string_view expires);

// origin + "/dev/object/JOB/NAME?expires=SECONDS&sig=SIGNATURE", the
// expiry as whole seconds since 1970 (fractions dropped).
std::string SignedObjectURL(std::string_view origin, std::string_view key, std::string_view method,
                            std::string_view jobID, std::string_view name, Time expires);

// True when expires is a decimal second not before now's second and sig
// equals the signature byte for byte (exact case), compared in constant
// time.
bool VerifyObjectSignature(std::string_view key, std::string_view method, std::string_view jobID,
                           std::string_view name, std::string_view expires, std::string_view sig,
                           Time now);

}  // namespace zavik::devbackend
