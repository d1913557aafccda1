/*
 * Returns the node's stored identity, or makes, stores and returns a new one. Ensure draws the
 * random bytes before it touches the disk, so a failing source changes nothing there. Then it
 * creates the directory, writes the file and only after that returns the device, so a caller never
 * gets an ID that was not stored. The shorter Ensure runs the same path with the system's random
 * source.
 */
#include "identity/device.h"

#include <array>
#include <climits>
#include <optional>

#include "sys/file.h"
#include "sys/secure_random.h"

namespace zavik::identity {

namespace {

// 12 bytes give 24 hex digits; with the 10-character prefix an ID has 34 characters.
constexpr size_t kDeviceIDBytes = 12;

std::string devicePath(const std::string& data_dir) {
  return sys::JoinPath(data_dir, kDeviceFile);
}

// The stored device, when there is a usable one.
std::optional<Device> readDevice(const std::string& path) {
  auto text = sys::ReadFile(path);
  if (!text) return std::nullopt;
  Device d;
  // The record is taken whole or not at all: a good ID beside a created_at that does not parse is
  // given up too, and Ensure then replaces both.
  if (!DecodeRecord(*text, d) || d.DeviceID.empty()) return std::nullopt;
  return d;
}

}  // namespace

constexpr RecordFields kDeviceFields{
    "Device",
    Field{"device_id", &Device::DeviceID},
    Field{"created_at", &Device::CreatedAt},
};

Json ToJson(const Device& d) { return kDeviceFields.Encode(d); }

Result<void> FromJson(const Json& j, Device& d) { return kDeviceFields.Decode(j, d); }

Result<void> SecureRandom(std::span<uint8_t> out) { return sys::SecureRandom(out); }

Result<Device> Ensure(const std::string& data_dir, sys::Clock& clock) {
  return Ensure(data_dir, clock, SecureRandom);
}

Result<Device> Ensure(const std::string& data_dir, sys::Clock& clock,
                      const RandomSource& random) {
  std::string path = devicePath(data_dir);
  if (auto stored = readDevice(path)) return *stored;

  std::array<uint8_t, kDeviceIDBytes> bytes{};
  if (auto r = random(bytes); !r) return Unexpected(r.error());
  Device d{.DeviceID = kDeviceIDPrefix, .CreatedAt = clock.Now()};
  // Two digits with a leading zero keep the length fixed: 0x0f becomes "0f", not "f".
  for (uint8_t b : bytes) d.DeviceID += fmt::format("{:02x}", b);

  if (auto r = sys::MkdirAll(data_dir); !r) return Unexpected(r.error());
  if (auto r = sys::WriteFileAtomic(path, EncodeIndented(ToJson(d)), sys::kFileMode); !r) {
    return Unexpected(r.error());
  }
  return d;
}

}  // namespace zavik::identity
