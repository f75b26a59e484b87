#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx::kxc {

// The text of one progress line, "[#####.....] 45%  1.20 GiB of 2.50 GiB", fitted into a terminal
// of `columns` columns: it stays below the last column, where a terminal would wrap, by
// narrowing the bar and then leaving out parts. 0 columns: the width is unknown, 80 is assumed.
std::string progress_line(std::uint64_t done, std::uint64_t total, std::size_t columns);

// A progress bar on standard error, redrawn at most ten times a second.
class progress_bar {
 public:
  // Draws nothing unless `enabled` (standard error is a terminal).
  progress_bar(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
  progress_bar(const progress_bar&) = delete;
  progress_bar& operator=(const progress_bar&) = delete;

  bool enabled() const { return enabled_; }
  // Counts `bytes` more as done, and redraws when it is time.
  void advance(std::uint64_t bytes);
  // Clears the bar, so that a line of output can be written; the next advance() draws it again.
  void clear();
  // Clears the bar so that the summary line starts on a clean line.
  void finish() { clear(); }

 private:
  bool enabled_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace kx::kxc
