#pragma once

#include <chrono>
#include <cstdint>

namespace kx::kxc {

// A progress bar on standard error, redrawn at most ten times a second.
class progress_bar {
 public:
  // Draws nothing unless `enabled` (standard error is a terminal).
  progress_bar(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  // Counts `bytes` more as done, and redraws when it is time.
  void advance(std::uint64_t bytes);
  // Clears the bar so that the summary line starts on a clean line.
  void finish();

 private:
  bool enabled_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kx::kxc
