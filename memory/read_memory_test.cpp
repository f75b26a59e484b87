#include "memory/read_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace kx::memory {
namespace {

constexpr std::size_t PAGE = 4096;

// Pages of this process's memory, some of them made unreadable, and the range they span.
class pages {
 public:
  explicit pages(std::size_t count) : count_(count) {
    void* p =
        ::mmap(nullptr, count * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~pages() {
    if (base_ != nullptr) {
      ::munmap(base_, count_ * PAGE);
    }
  }
  pages(const pages&) = delete;
  pages& operator=(const pages&) = delete;

  bool mapped() const { return base_ != nullptr; }
  std::uint64_t address(std::size_t offset) const {
    return reinterpret_cast<std::uintptr_t>(base_) + offset;
  }
  // PROT_NONE, as a guard page is; process_vm_readv stops there.
  bool close_page(std::size_t index) { return ::mprotect(base_ + index * PAGE, PAGE, 0) == 0; }
  // No mapping at all.
  bool unmap_page(std::size_t index) { return ::munmap(base_ + index * PAGE, PAGE) == 0; }

 private:
  std::size_t count_;
  std::uint8_t* base_ = nullptr;
};

// The count must be what a read of the whole range gives: the same partial count, or the same
// errno. The range spans more pages than one call of the count looks at (IOV_MAX), so that a
// stop in the second call and a range cut between calls are covered.
TEST(CountReadable, GivesWhatAReadOfTheWholeRangeGives) {
  constexpr std::size_t PAGES = 1100;
  pages memory(PAGES);
  ASSERT_TRUE(memory.mapped());
  // Page 3 unreadable, page 1050 unmapped: the first call of the count stops at one, the second
  // at the other.
  ASSERT_TRUE(memory.close_page(3));
  ASSERT_TRUE(memory.unmap_page(1050));
  struct test_case {
    const char* name;
    std::size_t offset;
    std::size_t length;
  };
  const test_case cases[] = {
      {"within one page", 100, 8},
      {"a whole page", 0, PAGE},
      {"across a page boundary", PAGE - 3, 8},
      {"up to an unreadable page", 0, 3 * PAGE},
      {"into an unreadable page, from inside a page", 2 * PAGE + 17, PAGE},
      {"starting on an unreadable page", 3 * PAGE + 5, 64},
      {"the whole 4 MiB, unaligned, past the first call", 4 * PAGE + 1, 1024 * PAGE},
      {"into an unmapped page after the first call", 4 * PAGE + 100, 1046 * PAGE},
      {"an unmapped page just where the first call ends", 26 * PAGE, 1030 * PAGE},
      {"starting on an unmapped page", 1050 * PAGE, 16},
      {"the last page, to its last byte", 1099 * PAGE, PAGE},
  };
  std::vector<std::uint8_t> buffer(1100 * PAGE);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t at = memory.address(c.offset);
    const auto read =
        read_process_memory(static_cast<std::uint32_t>(::getpid()), at, {buffer.data(), c.length});
    const auto count = count_readable(static_cast<std::uint32_t>(::getpid()), at, c.length);
    ASSERT_EQ(count.has_value(), read.has_value());
    if (read) {
      EXPECT_EQ(*count, *read);
    } else {
      EXPECT_EQ(count.error().number, read.error().number);
    }
  }
}

TEST(CountReadable, AProcessThatIsGoneGivesTheReadsErrno) {
  // Above the kernel's largest pid.
  const auto count = count_readable(4194305, 0x10000, 8);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().number, ESRCH);
}

}  // namespace
}  // namespace kx::memory
