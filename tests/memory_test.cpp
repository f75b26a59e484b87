// ReadMemory and ListRegions against a real process that the test starts.

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/pattern.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

using bytes = std::vector<std::uint8_t>;

// The memory target built from tests/memory_target.cpp; its path comes from a compile-time macro.
const std::string MEMORY_TARGET = KX_MEMORY_TARGET_PATH;

// True when each byte of `data` equals the pattern at `offset + i`, so a read that started 5 bytes
// into a pattern region is checked with offset 5; empty data always matches, which the length-0
// case relies on.
bool is_pattern(const bytes& data, std::size_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != pattern_byte(offset + i)) {
      return false;
    }
  }
  return true;
}

// Builds a ReadMemory request by hand, 17 bytes: byte 0 is request code 0, bytes 1-4 the pid, 5-12
// the address, 13-16 the length, each little-endian; pid 0x1234 gives 34 12 00 00.
bytes read_memory_request(std::uint32_t pid, std::uint64_t address, std::uint32_t length) {
  bytes r(17);
  r[0] = 0;
  for (int i = 0; i < 4; ++i) {
    r[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(pid >> (8 * i));
    r[static_cast<std::size_t>(13 + i)] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) {
    r[static_cast<std::size_t>(5 + i)] = static_cast<std::uint8_t>(address >> (8 * i));
  }
  return r;
}

// Each test gets a fresh target and helper; members initialise in declaration order, so `target`
// must stay above the fields that read its ready line.
class MemoryTest : public ::testing::Test {
 protected:
  target_process target{{MEMORY_TARGET}};
  client::helper helper = start_helper(with_stderr());
  std::uint64_t small = target.hex_field("small");
  std::uint64_t small_size = target.number_field("small_size");
  std::uint64_t large = target.hex_field("large");
};

TEST_F(MemoryTest, ListedRegionHoldsThePatternAndReadsBack) {
  const auto listed = helper.list_regions(target.wire_pid());
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->ok());
  const client::region* holder = nullptr;
  for (const client::region& r : listed->regions) {
    // The whole range [small, small + small_size) must fit inside one listed region; any such
    // region will do.
    if (small >= r.start && small + small_size <= r.start + r.size) {
      holder = &r;
    }
  }
  ASSERT_NE(holder, nullptr) << "the pattern pages are not listed";
  const auto read =
      helper.read_memory(target.wire_pid(), small, static_cast<std::uint32_t>(small_size));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->ok());
  EXPECT_EQ(read->data.size(), small_size);
  EXPECT_TRUE(is_pattern(read->data, 0));
  expect_nothing_more(helper);
}

TEST_F(MemoryTest, ReadLengths) {
  struct test_case {
    const char* name;
    std::uint64_t address;
    std::uint32_t length;
    std::size_t expected_count;
    std::size_t pattern_offset;
  };
  // The target leaves an unmapped page at small + 8192, so reading 300 bytes from 100 before it
  // returns just those 100 bytes, not an error. 5 MiB from the 8 MiB large region comes back as
  // 4194304 bytes: the reply size, not the mapping, caps it. The 10-byte read follows another to
  // show the earlier reply left nothing in the stream.
  const std::vector<test_case> cases = {
      {"100 bytes", small + 5, 100, 100, 5},
      {"then 10 bytes, none left over", small + 7, 10, 10, 7},
      {"length 0", small, 0, 0, 0},
      {"exactly the transfer size", large, 4194304, 4194304, 0},
      {"5 MiB is clamped", large + 1, 5 * 1024 * 1024, 4194304, 1},
      {"runs into the unmapped page", small + small_size - 100, 300, 100, small_size - 100},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = helper.read_memory(target.wire_pid(), c.address, c.length);
    ASSERT_TRUE(read.has_value()) << client::describe(read.error());
    // The message is evaluated only when the assertion fails, that is when the read reported an
    // error number.
    ASSERT_TRUE(read->ok()) << "errno " << *read->error_number;
    EXPECT_EQ(read->data.size(), c.expected_count);
    EXPECT_TRUE(is_pattern(read->data, c.pattern_offset));
  }
  expect_nothing_more(helper);
}

TEST_F(MemoryTest, FailedReadsCarryTheErrorNumber) {
  struct test_case {
    const char* name;
    std::uint32_t pid;
    std::uint64_t address;
    std::optional<std::uint32_t> error_number;  // nullopt: any error
  };
  // small + small_size is the first unmapped byte. Pids at or above 2^31 do not fit a positive
  // pid_t, so only a nonzero errno is required.
  const std::vector<test_case> cases = {
      {"unmapped address", target.wire_pid(), small + small_size, EFAULT},
      {"no such process", MISSING_PID, small, ESRCH},
      {"pid with the top bit set", 2147483648U, small, std::nullopt},
      {"pid 4294967295", 4294967295U, small, std::nullopt},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = helper.read_memory(c.pid, c.address, 16);
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->ok());
    if (c.error_number) {
      EXPECT_EQ(*read->error_number, *c.error_number);
    } else {
      EXPECT_NE(*read->error_number, 0U);
    }
    // A failed read carries an error number and no bytes.
    EXPECT_TRUE(read->data.empty());
  }
  // The conversation goes on after failures.
  const auto good = helper.read_memory(target.wire_pid(), small, 8);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->ok() && is_pattern(good->data, 0));
  expect_nothing_more(helper);
}

TEST_F(MemoryTest, RepliesOnTheWire) {
  // Length 0: exactly four zero bytes. A failed read: 0xFFFFFFFF and the errno, eight bytes.
  // Both requests and a ListRegions for a missing pid go out in one write.
  bytes requests = read_memory_request(target.wire_pid(), small, 0);
  const bytes failing = read_memory_request(MISSING_PID, small, 8);
  requests.insert(requests.end(), failing.begin(), failing.end());
  // A ListRegions request: code 2, pid 0x7FFFFFF0 little-endian, then a single 0 byte.
  const bytes list = {2, 0xF0, 0xFF, 0xFF, 0x7F, 0};
  requests.insert(requests.end(), list.begin(), list.end());
  // One write for all three requests means the helper has to find request boundaries from the
  // bytes themselves.
  ASSERT_TRUE(helper.send_raw(requests).has_value());

  // 4 bytes for the zero count, 8 for the failed read, and 5 for the failed listing: a 0 byte
  // followed by ENOENT as four bytes.
  bytes replies(4 + 8 + 5);
  ASSERT_TRUE(helper.read_raw(replies).has_value());
  EXPECT_EQ(replies, (bytes{0, 0, 0, 0,                              //
                            0xFF, 0xFF, 0xFF, 0xFF, ESRCH, 0, 0, 0,  //
                            0, ENOENT, 0, 0, 0}));
  expect_nothing_more(helper);
}

TEST_F(MemoryTest, ListRegionsFailures) {
  // A maps text with a path that is not UTF-8 fails as a whole, with no error number.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kx-badname-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    target_process odd({MEMORY_TARGET, "badname", dir.string()});
    const auto listed = helper.list_regions(odd.wire_pid());
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->ok());
    // The error number is present but 0, which tells this failure apart from one the kernel
    // reported.
    EXPECT_EQ(*listed->error_number, 0U);
  }
  std::filesystem::remove_all(dir);

  const auto missing = helper.list_regions(MISSING_PID, true);
  ASSERT_TRUE(missing.has_value());
  ASSERT_FALSE(missing->ok());
  EXPECT_EQ(*missing->error_number, static_cast<std::uint32_t>(ENOENT));

  // The helper keeps serving after both failures.
  const auto listed = helper.list_regions(target.wire_pid());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->ok());
  expect_nothing_more(helper);
}

// Pins this process to one CPU and a helper to another, when there are two, for as long as it
// lives; then this process gets its CPUs back.
class cross_cpu_placement {
 public:
  // Saves this process's affinity, takes the first two allowed CPUs and pins this process to the
  // first. If the mask cannot be read or allows one CPU only, nothing is pinned, and the
  // destructor and place_helper do nothing either.
  cross_cpu_placement() {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      return;
    }
    // Stops scanning once two CPUs are found.
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE && cpus_.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        cpus_.push_back(cpu);
      }
    }
    if (cpus_.size() == 2) {
      pin(0, cpus_[0]);
    }
  }
  cross_cpu_placement(const cross_cpu_placement&) = delete;
  cross_cpu_placement& operator=(const cross_cpu_placement&) = delete;
  // Restores the saved mask, but only when the constructor pinned.
  ~cross_cpu_placement() {
    if (cpus_.size() == 2) {
      ::sched_setaffinity(0, sizeof saved_, &saved_);
    }
  }
  void place_helper(pid_t pid) const {
    if (cpus_.size() == 2) {
      pin(pid, cpus_[1]);
    }
  }

 private:
  // A failed pin counts as a non-fatal test failure rather than stopping the test.
  static void pin(pid_t pid, std::size_t cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    EXPECT_EQ(::sched_setaffinity(pid, sizeof one, &one), 0);
  }
  cpu_set_t saved_{};
  std::vector<std::size_t> cpus_;
};

// After a burst of small reads across CPUs, when it has most reason to poll for the next request,
// the helper goes to sleep in read() on its standard input: an idle helper costs no CPU time.
// The client's poll_for_replies gets the same replies as the plain wait.
TEST_F(MemoryTest, AfterABurstOfSmallReadsTheIdleHelperSleepsInRead) {
  // One placement covers both modes, so each helper is started while this process is already
  // pinned.
  const cross_cpu_placement placement;
  for (const bool poll_for_replies : {false, true}) {
    SCOPED_TRACE(poll_for_replies ? "client polls for replies" : "client blocks");
    client::spawn_options options = with_stderr();
    options.poll_for_replies = poll_for_replies;
    client::helper h = start_helper(options);
    placement.place_helper(h.pid());
    // Offsets stay within [0, small_size - 8), so every read lies inside the pattern pages; i / 7
    // shifts the 8-byte stride, e.g. i = 7 gives 57, so reads are not always aligned.
    for (std::uint32_t i = 0; i < 3000; ++i) {
      const std::uint64_t offset = (i * 8 + i / 7) % (small_size - 8);
      const auto read = h.read_memory(target.wire_pid(), small + offset, 8);
      ASSERT_TRUE(read.has_value()) << client::describe(read.error());
      ASSERT_TRUE(read->ok() && is_pattern(read->data, offset)) << "read " << i;
    }
    const std::string proc = "/proc/" + std::to_string(h.pid());
    wait_until_sleeping(h.pid());
    std::ifstream stat_file(proc + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                           std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so the state letter is
    // looked up after the last ')': in "123 (kx) S 1", it sits two characters past it.
    const auto paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    EXPECT_EQ(stat.substr(paren + 2, 1), "S");
    // The system call it sleeps in, then its arguments: read(2) is 0 on x86-64, on descriptor 0.
    std::ifstream syscall_file(proc + "/syscall");
    std::string number;
    std::string fd;
    // If the file cannot be parsed, the system-call check is skipped and only the state check
    // counts.
    if (syscall_file >> number >> fd) {
#if defined(__x86_64__)
      // Only x86-64 is checked, because system call numbers differ between architectures.
      EXPECT_EQ(number + " " + fd, "0 0x0");
#endif
    }
    expect_nothing_more(h);
  }
}

}  // namespace
}  // namespace kx::tests
