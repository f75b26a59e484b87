#include "protocol/adaptive_spin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kx::protocol {
namespace {

using namespace std::chrono_literals;
using duration = adaptive_spin::duration;

adaptive_spin::outcome missed(duration waited) { return {.waited = waited}; }
adaptive_spin::outcome caught(duration waited) { return {.waited = waited, .caught = true}; }

// A writer that sends each request `gap` after the reader began to wait, against a reader on a
// fake clock: a poll catches the request when the window covers the gap; otherwise the reader
// polls the whole window, blocks, and wakes `wake_up` after the request arrived.
struct simulated_burst {
  duration polled{0};   // CPU time spent polling
  duration elapsed{0};  // time from the first wait's start to the last request's arrival
  std::uint32_t caught_count = 0;
};

simulated_burst simulate(adaptive_spin& spin, std::uint32_t waits, duration gap,
                         duration wake_up = 35us) {
  simulated_burst run;
  for (std::uint32_t i = 0; i < waits; ++i) {
    const duration window = spin.window();
    if (gap <= window) {
      run.polled += gap;
      run.elapsed += gap;
      ++run.caught_count;
      spin.record(caught(gap));
    } else {
      run.polled += window;
      run.elapsed += gap + wake_up;
      spin.record(missed(gap + wake_up));
    }
  }
  return run;
}

TEST(AdaptiveSpin, ABurstGrowsTheWindowFromNothingToItsCap) {
  adaptive_spin spin;
  EXPECT_EQ(spin.window(), 0ns) << "a reader starts by blocking";
  // Each wait is a request within the burst that the window missed.
  const std::vector<duration> expected = {10us, 20us, 40us, 50us};
  for (const duration next : expected) {
    spin.record(missed(80us));
    EXPECT_EQ(spin.window(), next);
  }
  for (int i = 0; i < 10; ++i) {
    spin.record(caught(12us));
    EXPECT_EQ(spin.window(), adaptive_spin::LONGEST_WINDOW) << "a catch keeps the window";
  }
}

TEST(AdaptiveSpin, AnIdleGapEndsTheBurstAtOnce) {
  for (const bool was_caught : {false, true}) {
    SCOPED_TRACE(was_caught ? "caught" : "missed");
    adaptive_spin spin;
    for (int i = 0; i < 4; ++i) {
      spin.record(missed(60us));
    }
    ASSERT_GT(spin.window(), 0ns);
    spin.record({.waited = adaptive_spin::BURST_GAP + 1ns, .caught = was_caught});
    EXPECT_EQ(spin.window(), 0ns);
    spin.record(missed(60us));
    EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW) << "the next burst starts small";
  }
}

TEST(AdaptiveSpin, RequestsNowAndThenAreNeverPolledFor) {
  adaptive_spin spin;
  const simulated_burst run = simulate(spin, 200, 50ms);
  EXPECT_EQ(run.polled, 0ns);
  EXPECT_EQ(spin.window(), 0ns);
}

TEST(AdaptiveSpin, AQuickWriterIsCaughtAlmostAlways) {
  adaptive_spin spin;
  const simulated_burst run = simulate(spin, 1000, 20us);
  EXPECT_GE(run.caught_count, 990u);
}

TEST(AdaptiveSpin, AWriterSlowerThanTheCapCostsLittlePolling) {
  // Gaps that the cap just misses are the costly case: every wait looks like part of a burst.
  for (const duration gap : {55us, 80us, 120us, 160us}) {
    SCOPED_TRACE(gap.count());
    adaptive_spin spin;
    const simulated_burst run = simulate(spin, 20000, gap);
    EXPECT_EQ(run.caught_count, 0u);
    EXPECT_LT(run.polled * 100, run.elapsed) << "more than 1% of the time spent polling";
  }
}

TEST(AdaptiveSpin, MissesAtTheCapBackOffForLongerEachTime) {
  adaptive_spin spin;
  const auto grow_to_cap = [&] {
    while (spin.window() < adaptive_spin::LONGEST_WINDOW) {
      spin.record(missed(90us));
    }
  };
  // Counts the missed waits within a burst that pass before polling starts again.
  const auto waits_without_polling = [&] {
    std::uint32_t count = 0;
    while (spin.window() == 0ns) {
      spin.record(missed(90us));
      ++count;
    }
    return count;
  };
  grow_to_cap();
  spin.record(missed(90us));
  EXPECT_EQ(spin.window(), adaptive_spin::LONGEST_WINDOW) << "one miss at the cap is forgiven";
  spin.record(missed(90us));
  EXPECT_EQ(spin.window(), 0ns);
  EXPECT_EQ(waits_without_polling(), adaptive_spin::FIRST_COOLDOWN + 1);

  std::vector<std::uint32_t> cooldowns;
  for (int round = 0; round < 8; ++round) {
    grow_to_cap();
    spin.record(missed(90us));
    spin.record(missed(90us));
    cooldowns.push_back(waits_without_polling() - 1);
  }
  EXPECT_EQ(cooldowns, (std::vector<std::uint32_t>{8, 16, 32, 64, 128, 256, 256, 256}));

  // A catch shows polling pays again: the next back-off is short.
  grow_to_cap();
  spin.record(caught(30us));
  spin.record(missed(90us));
  spin.record(missed(90us));
  EXPECT_EQ(waits_without_polling(), adaptive_spin::FIRST_COOLDOWN + 1);
}

TEST(AdaptiveSpin, LosingTheCpuWhilePollingBacksOff) {
  adaptive_spin spin;
  for (int i = 0; i < 4; ++i) {
    spin.record(missed(60us));
  }
  ASSERT_EQ(spin.window(), adaptive_spin::LONGEST_WINDOW);
  // Caught or not, short or long: another process wanted the CPU.
  spin.record({.waited = 3ms, .caught = true, .stalled = true});
  EXPECT_EQ(spin.window(), 0ns);
  for (std::uint32_t i = 0; i < adaptive_spin::FIRST_COOLDOWN; ++i) {
    spin.record(missed(60us));
    EXPECT_EQ(spin.window(), 0ns);
  }
  spin.record(missed(60us));
  EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW);
}

TEST(AdaptiveSpin, InputThatIsThereAtOnceIsReadWithoutPolling) {
  adaptive_spin spin;
  spin.record(missed(60us));
  ASSERT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW);
  const adaptive_spin::outcome first_poll = {.waited = 1us, .caught = true, .at_once = true};
  spin.record(first_poll);
  // The writer answers from this CPU: reads block briefly, and now and then a poll checks.
  for (int probe = 0; probe < 3; ++probe) {
    for (std::uint32_t i = 0; i < adaptive_spin::PROBE_INTERVAL; ++i) {
      EXPECT_EQ(spin.window(), 0ns);
      spin.record(missed(i % 2 == 0 ? 1us : 8us));
    }
    EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW) << "a probe polls";
    spin.record(first_poll);
  }
  // A read that waits as long as a wake-up from another CPU: poll again from the next wait on.
  spin.record(missed(3us));
  spin.record(missed(adaptive_spin::SAME_CPU_LIMIT + 15us));
  EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW);
  // So does a probe whose first poll finds nothing.
  spin.record(first_poll);
  for (std::uint32_t i = 0; i < adaptive_spin::PROBE_INTERVAL; ++i) {
    spin.record(missed(2us));
  }
  spin.record(caught(6us));
  EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW);
  spin.record(caught(6us));
  EXPECT_EQ(spin.window(), adaptive_spin::FIRST_WINDOW);
}

}  // namespace
}  // namespace kx::protocol
