#include "hardware/hardware.h"

namespace zavik::hardware {

Json ToJson(const GPU& g) {
  return ObjectWriter()
      .Add("vendor", g.Vendor)
      .Add("model", g.Model)
      .AddOmitEmpty("memory_bytes", g.MemoryBytes)
      .Take();
}

Result<void> FromJson(const Json& j, GPU& g) {
  return ObjectReader(j, "GPU")
      .Read("vendor", g.Vendor)
      .Read("model", g.Model)
      .Read("memory_bytes", g.MemoryBytes)
      .Done();
}

Json ToJson(const Info& info) {
  return ObjectWriter()
      .Add("os", info.OS)
      .Add("architecture", info.Architecture)
      .Add("kernel", info.Kernel)
      .Add("hostname", info.Hostname)
      .Add("cpu_model", info.CPUModel)
      .Add("physical_cores", info.PhysicalCores)
      .Add("logical_cpus", info.LogicalCPUs)
      .Add("memory_bytes", info.MemoryBytes)
      .Add("storage_total_bytes", info.StorageTotalBytes)
      .Add("storage_free_bytes", info.StorageFreeBytes)
      .Add("gpus", info.GPUs.empty() ? Json(nullptr) : EncodeValue(info.GPUs))
      .Take();
}

Result<void> FromJson(const Json& j, Info& info) {
  return ObjectReader(j, "Info")
      .Read("os", info.OS)
      .Read("architecture", info.Architecture)
      .Read("kernel", info.Kernel)
      .Read("hostname", info.Hostname)
      .Read("cpu_model", info.CPUModel)
      .Read("physical_cores", info.PhysicalCores)
      .Read("logical_cpus", info.LogicalCPUs)
      .Read("memory_bytes", info.MemoryBytes)
      .Read("storage_total_bytes", info.StorageTotalBytes)
      .Read("storage_free_bytes", info.StorageFreeBytes)
      .Read("gpus", info.GPUs)
      .Done();
}

}  // namespace zavik::hardware
