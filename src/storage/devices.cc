/*
 * Runs lsblk, parses its JSON and flattens the device tree into a list of disks and partitions
 * ordered by path. Devices checks the outer shape strictly and reports an error when it is wrong,
 * while the recursive walk below it is lenient and skips what it cannot use. The two value
 * converters let sizes and texts arrive as JSON strings, numbers or null.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "storage/internal.h"
#include "storage/mounts.h"

namespace zavik::storage {

namespace {

// Returns a pointer into node, so the result is usable only while node lives and stays unchanged.
const Json* member(const Json& node, const char* key) {
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

// Appends the node when it is a disk or partition, then walks its children.
void walk(const Json& node, std::vector<BlockDevice>& out) {
  const Json* type = member(node, "type");
  if (type != nullptr && type->is_string() && (*type == "disk" || *type == "part")) {
    BlockDevice d{
        .Name = internal::str(member(node, "name")),
        .Path = internal::str(member(node, "path")),
        .SizeBytes = internal::number(member(node, "size")),
        .FSType = internal::str(member(node, "fstype")),
        .Type = type->get<std::string>(),
        .MountPoints = {},
        .Model = std::string(TrimSpace(internal::str(member(node, "model")))),
        .UUID = internal::str(member(node, "uuid")),
    };
    if (const Json* mps = member(node, "mountpoints"); mps != nullptr && mps->is_array()) {
      for (const Json& mp : *mps) {
        // An unmounted device is listed as [null]; the null becomes "" and is dropped, so
        // MountPoints stays empty.
        std::string text = internal::str(&mp);
        if (!text.empty()) d.MountPoints.push_back(std::move(text));
      }
    }
    out.push_back(std::move(d));
  }
  // Outside the type check on purpose: a partition below a skipped loop device is still listed.
  if (const Json* children = member(node, "children"); children != nullptr && children->is_array()) {
    for (const Json& child : *children) {
      if (child.is_object()) walk(child, out);
    }
  }
}

}  // namespace

namespace internal {

std::string str(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Must come before the signed test, which also accepts unsigned values; 9223372036854775813
  // would not fit int64_t.
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return fmt::format("{}", v->get<double>());
  return v->dump();
}

uint64_t number(const Json* v) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The clamp comes before the conversion to unsigned, otherwise -5 would turn into a huge size.
  if (v->is_number_integer()) return std::max<int64_t>(v->get<int64_t>(), 0);
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d) || d <= 0) return 0;
    // The constant is 2^64, the first double too large for the result; casting it or anything
    // above would be undefined behaviour.
    if (d >= 18446744073709551616.0) return kMax;
    return static_cast<uint64_t>(d);
  }
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return 0;
    uint64_t n = 0;
    bool overflow = false;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so n never wraps. For "18446744073709551616", n is
      // 1844674407370955161 when the last digit 6 arrives; the limit (kMax - 6) / 10 is
      // 1844674407370955160, so it overflows. A last digit of 5 still fits.
      if (n > (kMax - digit) / 10) overflow = true;
      // The loop goes on after an overflow because a later non-digit must still give 0.
      if (!overflow) n = n * 10 + digit;
    }
    return overflow ? kMax : n;
  }
  return 0;
}

}  // namespace internal

constexpr RecordFields kBlockDeviceFields{
    "BlockDevice",
    Field{"name", &BlockDevice::Name},
    Field{"path", &BlockDevice::Path},
    Field{"size_bytes", &BlockDevice::SizeBytes},
    Field{"fs_type", &BlockDevice::FSType, FieldRule::kOmitEmpty},
    Field{"type", &BlockDevice::Type},
    Field{"mount_points", &BlockDevice::MountPoints, FieldRule::kOmitEmpty},
    Field{"model", &BlockDevice::Model, FieldRule::kOmitEmpty},
    Field{"uuid", &BlockDevice::UUID, FieldRule::kOmitEmpty},
};

Json ToJson(const BlockDevice& d) { return kBlockDeviceFields.Encode(d); }

Result<void> FromJson(const Json& j, BlockDevice& d) { return kBlockDeviceFields.Decode(j, d); }

Result<std::vector<BlockDevice>> Devices(const sys::Env& env) {
  auto lsblk = env.LookPath("lsblk");
  if (!lsblk) return Fail("lsblk is required to enumerate block devices");
  sys::Command cmd;
  // -b asks for plain bytes; a size such as "465.8G" would be read as 0 by number().
  cmd.argv = {*lsblk, "-J", "-b", "-o", "NAME,PATH,SIZE,FSTYPE,TYPE,MOUNTPOINTS,MODEL,UUID"};
  auto res = env.Run(cmd);
  if (!res) return Unexpected(res.error());
  // A program that ran and failed is not an error of Run, so its exit status is checked
  // separately.
  if (!res->Success()) {
    std::string msg = "lsblk: " + res->Describe();
    if (auto detail = TrimSpace(res->err); !detail.empty()) msg += ": " + std::string(detail);
    return Unexpected(Error(std::move(msg)));
  }
  auto doc = ParseJson(res->out);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return TypeError(*doc, "", "lsblk output");
  // Like every reader here, the member name matches without regard to case;
  // the last match wins.
  const Json* list = nullptr;
  for (const auto& [key, value] : doc->items()) {
    if (EqualFold(key, "blockdevices")) list = &value;
  }
  std::vector<BlockDevice> out;
  // A missing or null list means no devices, not a failure.
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) return TypeError(*list, "blockdevices", "list");
    for (const Json& node : *list) {
      if (node.is_null()) continue;
      if (!node.is_object()) return TypeError(node, "blockdevices", "object");
      walk(node, out);
    }
  }
  // The walk puts parents before children; sorting replaces that order with plain text order of
  // the paths.
  std::sort(out.begin(), out.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace zavik::storage
