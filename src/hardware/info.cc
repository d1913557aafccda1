/*
 * Converts the inventory and its GPUs to and from JSON through one constant field table per
 * struct. Encoding and decoding share the table, so a key changed there changes in both
 * directions.
 */
#include "hardware/hardware.h"

namespace zavik::hardware {

constexpr RecordFields kGPUFields{
    "GPU",
    Field{"vendor", &GPU::Vendor},
    Field{"model", &GPU::Model},
    Field{"memory_bytes", &GPU::MemoryBytes, FieldRule::kOmitEmpty},
};

Json ToJson(const GPU& g) { return kGPUFields.Encode(g); }

Result<void> FromJson(const Json& j, GPU& g) { return kGPUFields.Decode(j, g); }

// Keys are written in the order listed here, which the tests compare byte for byte. The GPU list
// has its own rule so that an empty one gives null.
constexpr RecordFields kInfoFields{
    "Info",
    Field{"os", &Info::OS},
    Field{"architecture", &Info::Architecture},
    Field{"kernel", &Info::Kernel},
    Field{"hostname", &Info::Hostname},
    Field{"cpu_model", &Info::CPUModel},
    Field{"physical_cores", &Info::PhysicalCores},
    Field{"logical_cpus", &Info::LogicalCPUs},
    Field{"memory_bytes", &Info::MemoryBytes},
    Field{"storage_total_bytes", &Info::StorageTotalBytes},
    Field{"storage_free_bytes", &Info::StorageFreeBytes},
    Field{"gpus", &Info::GPUs, FieldRule::kNullIfEmpty},
};

Json ToJson(const Info& info) { return kInfoFields.Encode(info); }

Result<void> FromJson(const Json& j, Info& info) { return kInfoFields.Decode(j, info); }

}  // namespace zavik::hardware
