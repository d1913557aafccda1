// The node's device identity: created on first start, kept in "device.json"
// in the data directory for the node's life, and sent to the network
// backend when pairing and with every heartbeat.
//
// No lock: the daemon ensures the identity once at start, before anything
// else runs, so later calls only read the file. Callers read it again each
// time they need it rather than keeping it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/clock.h"

namespace zavik::identity {

inline constexpr char kDeviceFile[] = "device.json";
// Every device ID is this prefix followed by 24 lower-case hex digits.
inline constexpr char kDeviceIDPrefix[] = "zavik-srv-";

struct Device {
  std::string DeviceID{};
  Time CreatedAt = kZeroTime;  // UTC

  bool operator==(const Device&) const = default;
};

Json ToJson(const Device& d);
Result<void> FromJson(const Json& j, Device& d);

// Fills out with bytes that cannot be predicted, or fails.
using RandomSource = std::function<Result<void>(std::span<uint8_t> out)>;

// The operating system's cryptographically secure random source.
Result<void> SecureRandom(std::span<uint8_t> out);

// The device stored in data_dir's "device.json", exactly as stored, when the
// file reads, decodes and has a non-empty "device_id". Otherwise (missing,
// unreadable, not JSON, empty ID) a new identity is made from 12 random
// bytes, created at clock's Now(), written over the old file (data_dir created with mode 0750, the
// file with 0640) and returned. Fails only when the random source, the
// directory or the write fails; nothing is written when the random source
// fails.
Result<Device> Ensure(const std::string& data_dir, sys::Clock& clock);
// Ensure with the random bytes taken from random.
Result<Device> Ensure(const std::string& data_dir, sys::Clock& clock,
                      const RandomSource& random);

}  // namespace zavik::identity
