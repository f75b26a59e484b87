/*
 * Turns each finished wait into the next polling window by checking, in order: a stall, a wait
 * past the burst gap, a streak of reads at once, a catch, a running cooldown, a window below its
 * cap, and a second miss at the cap.
 */
#include "protocol/adaptive_spin.h"

#include <algorithm>

namespace kx::protocol {

void adaptive_spin::record(const outcome& wait) {
  if (wait.stalled) {
    back_off();
    return;
  }
  if (wait.waited > BURST_GAP) {
    window_ = duration{0};
    misses_at_longest_ = 0;
    reads_at_once_left_ = 0;
    return;
  }
  if (reads_at_once_left_ > 0) {
    // This wait did not poll. A long one means the writer no longer answers from this CPU.
    reads_at_once_left_ = wait.waited > SAME_CPU_LIMIT ? 0 : reads_at_once_left_ - 1;
    return;
  }
  if (wait.caught) {
    misses_at_longest_ = 0;
    next_cooldown_ = FIRST_COOLDOWN;
    if (wait.at_once) {
      reads_at_once_left_ = PROBE_INTERVAL;
    }
    return;
  }
  if (cooldown_left_ > 0) {
    --cooldown_left_;
    return;
  }
  if (window_ < LONGEST_WINDOW) {
    // From zero, clamp lifts the first miss to FIRST_WINDOW, so misses give 10, 20, 40, then 50
    // µs, since 80 is capped.
    window_ = std::clamp(2 * window_, FIRST_WINDOW, LONGEST_WINDOW);
    return;
  }
  if (++misses_at_longest_ >= 2) {
    back_off();
  }
}

void adaptive_spin::back_off() {
  window_ = duration{0};
  misses_at_longest_ = 0;
  reads_at_once_left_ = 0;
  cooldown_left_ = next_cooldown_;
  next_cooldown_ = std::min(2 * next_cooldown_, LONGEST_COOLDOWN);
}

}  // namespace kx::protocol
