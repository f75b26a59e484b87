#pragma once

#include <chrono>
#include <cstdint>

namespace kx::protocol {

// How a reader waits for input that is not there yet: how long it polls the descriptor before it
// blocks in read(). Polling saves the wake-up of a blocked process, which costs tens of
// microseconds when the writer runs on another CPU, but burns CPU time; so, like an adaptive mutex
// or a kernel's halt-polling, it is only done while input comes in a burst, and the window grows
// and shrinks with what the polls catch. A pure state machine: the reader measures, this decides.
//
//  - Each wait is measured from its start (the reader found its buffer empty) to the arrival of
//    input: exact when a poll caught it, an upper bound (arrival plus wake-up) when the reader
//    had blocked.
//  - Input later than BURST_GAP ends the burst: the next wait blocks at once, so a reader whose
//    writer is idle, or writes now and then, never polls.
//  - Input that arrived after the window ran out, within a burst: a longer window would have
//    caught it, so the window doubles, from FIRST_WINDOW up to LONGEST_WINDOW.
//  - Input that the longest window missed twice in a row: the writer is slower than polling pays
//    for. The reader stops polling for a number of waits that doubles each time this happens
//    again (up to LONGEST_COOLDOWN) and is reset by the next catch.
//  - A poll that lost its CPU for longer than SAME_CPU_LIMIT (between two polls the scheduler ran
//    something else for that long) means another process wants this CPU: polling on would delay
//    the input it waits for, so it backs off in the same way.
//  - Input that the first poll already found means the writer answered before the reader got
//    the CPU back: it runs on the same CPU and preempted the reader, or it sends ahead. Polling
//    then costs a system call per wait and gains nothing, so the reader reads at once, blocking
//    if it must, and polls again only every PROBE_INTERVAL waits to check, or as soon as such a
//    read waits longer than a writer on the same CPU would take.
//
// The polling loop yields the CPU between polls, so a writer that shares the reader's CPU gets it
// at once, as it would if the reader blocked.
class adaptive_spin {
 public:
  using duration = std::chrono::nanoseconds;

  // A little more than a cross-CPU wake-up on a virtual machine; bounds the CPU time a wait burns.
  static constexpr duration LONGEST_WINDOW = std::chrono::microseconds(50);
  static constexpr duration FIRST_WINDOW = std::chrono::microseconds(10);
  // Input this soon after the wait began (wake-up included) counts as part of a burst.
  static constexpr duration BURST_GAP = std::chrono::microseconds(200);
  // Longer than a writer that shares the reader's CPU takes to answer; shorter than a scheduler
  // time slice, which is what a process that competes for the CPU takes.
  static constexpr duration SAME_CPU_LIMIT = std::chrono::microseconds(20);
  static constexpr std::uint32_t FIRST_COOLDOWN = 4;
  static constexpr std::uint32_t LONGEST_COOLDOWN = 256;
  static constexpr std::uint32_t PROBE_INTERVAL = 32;

  // What one wait saw.
  struct outcome {
    duration waited{0};    // from the start of the wait to the arrival of input
    bool caught = false;   // a poll saw the input, so the reader did not block
    bool at_once = false;  // the first poll saw it
    bool stalled = false;  // a poll lost its CPU for longer than SAME_CPU_LIMIT
  };

  // How long the next wait polls before it blocks; zero: read at once.
  duration window() const { return reads_at_once_left_ > 0 ? duration{0} : window_; }

  // Learns from one finished wait.
  void record(const outcome& wait);

 private:
  void back_off();

  duration window_{0};
  std::uint32_t misses_at_longest_ = 0;
  std::uint32_t cooldown_left_ = 0;
  std::uint32_t next_cooldown_ = FIRST_COOLDOWN;
  std::uint32_t reads_at_once_left_ = 0;
};

}  // namespace kx::protocol
