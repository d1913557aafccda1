// The steps of detection, internal to the package (the tests use them on
// recorded text). Every step is failure-free: a failure gives the empty or
// zero value named beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/hardware.h"
#include "sys/procfs.h"

namespace zavik::hardware {

// The program's standard output without surrounding white space; "" when it
// cannot be started or exits with a non-zero status. Standard error is
// discarded; no time limit.
std::string command(const sys::Env& env, const std::vector<std::string>& argv);

// Model name of the first "model name" line of /proc/cpuinfo; "unknown".
std::string cpuModel(const sys::ProcFs& kernel);
std::string cpuModelOf(std::string_view cpuinfo);

// Distinct (physical id, core id) pairs of /proc/cpuinfo; logicalCPUs when
// the file names none; 0 when it cannot be read.
int64_t physicalCores(const sys::ProcFs& kernel, int64_t logicalCPUs);
int64_t physicalCoresOf(std::string_view cpuinfo, int64_t logicalCPUs);

// MemTotal of /proc/meminfo in bytes; 0.
uint64_t memoryBytes(const sys::ProcFs& kernel);
uint64_t memoryBytesOf(std::string_view meminfo);

// Total and available bytes of the filesystem holding path; both 0.
std::pair<uint64_t, uint64_t> filesystemBytes(const std::string& path);

// NVIDIA GPUs from nvidia-smi, then the display controllers lspci lists
// (its NVIDIA lines only when nvidia-smi gave none), then AMD video memory.
std::vector<GPU> gpus(const sys::Env& env);
// One GPU per non-empty line of `nvidia-smi --query-gpu=name,memory.total
// --format=csv,noheader,nounits`.
std::vector<GPU> nvidiaGPUsOf(std::string_view out);
// The VGA and 3D controllers of `lspci` output; NVIDIA ones are skipped when
// skipNvidia is set.
std::vector<GPU> lspciGPUsOf(std::string_view out, bool skipNvidia);
// Hands the values out in order to the GPUs whose vendor is "AMD".
void assignAMDMemory(std::vector<GPU>& gpus, const std::vector<uint64_t>& vram);

// Non-zero values of /sys/class/drm/card*/device/mem_info_vram_total, in
// lexical order of the paths.
std::vector<uint64_t> amdVRAMBytes(const sys::ProcFs& kernel);

// An unsigned decimal number, digits only, that fits 64 bits.
bool parseUint(std::string_view text, uint64_t& out);

}  // namespace zavik::hardware
