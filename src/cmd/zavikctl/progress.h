// The progress line of a long upload, drawn on a terminal: bytes sent, rate
// and time left, redrawn in place a few times a second and cleared at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zavik::ctl {

// "sent 512.0 MiB of 1.0 GiB (50%), 380.2 MiB/s, 2s left"; without a total
// (0: unknown) "sent 512.0 MiB, 380.2 MiB/s". The rate and the time left
// are left out until some time has passed.
std::string FormatProgress(uint64_t sent, uint64_t total, std::chrono::duration<double> elapsed);

// Draws on out, which the caller has found to be a terminal.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressLine(std::FILE* out, uint64_t total);
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // sent bytes so far; redraws at most every 200 ms, and when all is sent.
  void Update(uint64_t sent);

 private:
  std::FILE* out_;
  uint64_t total_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_{};
  bool any_ = false;
};

}  // namespace zavik::ctl
