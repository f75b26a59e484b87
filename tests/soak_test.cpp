// 100,000 mixed requests through one helper, failures included. Its open descriptors and resident
// memory, read from outside through /proc, must not grow once it has warmed up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "tests/pattern.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

TEST(Soak, DescriptorsAndMemoryStayFlat) {
  constexpr int TOTAL = 100'000;
  constexpr int WARM_UP = 10'000;
  target_process target({KX_MEMORY_TARGET_PATH});
  const std::uint32_t pid = target.wire_pid();
  const std::uint64_t small = target.hex_field("small");
  const std::uint64_t large = target.hex_field("large");
  auto h = start_helper(with_stderr());
  std::mt19937 random(12345);

  std::size_t descriptors_after_warm_up = 0;
  long rss_after_warm_up = 0;
  int failures = 0;
  for (int i = 0; i < TOTAL; ++i) {
    if (i == WARM_UP) {
      descriptors_after_warm_up = open_descriptors(h.pid());
      rss_after_warm_up = status_kib(h.pid(), "VmRSS").value_or(0);
    }
    const auto pick = static_cast<unsigned>(random() % 100);
    bool ok = true;
    if (pick < 50) {
      const auto r = h.read_memory(pid, small + random() % 4096, 64);
      ok = r.has_value() && r->ok() && r->data.size() == 64;
    } else if (pick < 55) {
      const auto r = h.read_memory(pid, large, 4 * 1024 * 1024);
      ok = r.has_value() && r->ok() && r->data[100] == pattern_byte(100);
    } else if (pick < 65) {
      const auto r = h.read_memory(random() % 2 ? MISSING_PID : pid, small + 2 * 4096,
                                   8);  // the unmapped page
      ok = r.has_value() && !r->ok();
      failures += ok ? 1 : 0;
    } else if (pick < 80) {
      const auto r = h.list_regions(random() % 4 ? pid : MISSING_PID, random() % 2 != 0);
      ok = r.has_value();
    } else if (pick < 88) {
      ok = h.get_wine_prefix(random() % 2 ? pid : MISSING_PID).has_value();
    } else if (pick < 96) {
      ok = h.find_log_file(random() % 2 ? pid : MISSING_PID).has_value();
    } else if (pick < 97) {
      ok = h.find_processes().has_value();
    } else {
      const auto r = h.read_memory(pid, small, 0);
      ok = r.has_value() && r->ok() && r->data.empty();
    }
    ASSERT_TRUE(ok) << "request " << i << " (kind " << pick << ")";
  }
  const std::size_t descriptors_at_end = open_descriptors(h.pid());
  const long rss_at_end = status_kib(h.pid(), "VmRSS").value_or(0);
  std::printf("descriptors %zu -> %zu, VmRSS %ld -> %ld KiB, %d failed reads\n",
              descriptors_after_warm_up, descriptors_at_end, rss_after_warm_up, rss_at_end,
              failures);
  EXPECT_GT(failures, 1000);
  EXPECT_EQ(descriptors_at_end, descriptors_after_warm_up);
#if !defined(KX_SANITIZE)
  // A page or two of allocator noise, nothing that grows with the number of requests. (Under the
  // sanitizers freed memory sits in quarantine, so resident memory says nothing there; their
  // leak checker covers that build instead.)
  EXPECT_LE(rss_at_end, rss_after_warm_up + 64);
#endif

  h.close_input();
  const client::exit_status status = h.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(h.take_stderr(), "");
}

}  // namespace
}  // namespace kx::tests
