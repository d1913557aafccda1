// The pairing page as the administrator meets it: which machine asks, and
// an optional resource policy held to that machine's hardware, both on the
// page (pre-filled values and limits) and when the form is posted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "devbackend/store.h"
#include "hardware/hardware.h"
#include "resources/resources.h"

namespace zavik::devbackend {

// The resource fields of the pairing form as entered; a number that does
// not parse counts as 0.
struct PolicyForm {
  int64_t Cores = 0;         // "cores"
  int64_t Threads = 0;       // "threads"
  uint64_t RAMGiB = 0;       // "ram_gib"
  uint64_t StorageGiB = 0;   // "storage_gib"
  int64_t Jobs = 0;          // "jobs"
  uint64_t VRAMGiB = 0;      // "vram_gib"
  bool GPU = false;          // "gpu" is exactly "on"
};
PolicyForm ReadPolicyForm(const std::map<std::string, std::string>& form);

// The policy the fields describe, configured, only when threads, RAM and
// jobs are all above 0; GPU 0 and the VRAM limit only with the GPU shared.
std::optional<resources::Policy> FormPolicy(const PolicyForm& f);

// True when the node sent its inventory: a real one counts at least one
// logical CPU.
bool HardwareKnown(const hardware::Info& hw);

// Nothing when the node would take the policy the fields describe;
// otherwise why not, naming the field: cores below 0 or above threads, or
// a field beyond the machine's known hardware, with the machine's figure,
// as "threads 64 is more than the machine's 2 logical CPUs". Cores,
// threads and memory are bounded as the node bounds them (a figure it
// could not read admits nothing); free storage and GPU memory only when
// known; the VRAM counts only with the GPU shared. An unknown inventory
// bounds nothing.
std::optional<std::string> Unfit(const PolicyForm& f, const hardware::Info& hw);

// The pairing page for code. pairing is the store's pairing under code:
// without one the page says the code is unknown. Every value is
// HTML-escaped.
std::string RenderPairingPage(const std::string& code, const std::optional<Pending>& pairing);

}  // namespace zavik::devbackend
