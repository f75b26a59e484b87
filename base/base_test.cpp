/*
 * Unit tests for the base helpers: hex formatting, result, unique_fd ownership, byte_buffer
 * growth, and directory listing in a fresh temporary directory per test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/directory.h"
#include "base/hex.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace kx::base {
namespace {

namespace fs = std::filesystem;

TEST(Hex, NumbersArePaddedOnlyToTheWidthAskedAndBytesSpaced) {
  EXPECT_EQ(hex_digits(0), "0");
  EXPECT_EQ(hex_digits(0x7f3a, 10), "0000007f3a");
  // A width below the digit count pads nothing and never cuts digits, so sixteen digits stay
  // sixteen.
  EXPECT_EQ(hex_digits(0xffffffffffffffff, 4), "ffffffffffffffff");
  EXPECT_EQ(hex_number(0x14c, 4), "0x014c");
  EXPECT_EQ(hex_number(0xABCDEF), "0xabcdef");
  const std::uint8_t bytes[] = {0x48, 0x8b, 0x05, 0x00};
  EXPECT_EQ(hex_bytes(bytes), "48 8b 05 00");
  EXPECT_EQ(hex_bytes({}), "");
}

TEST(Result, HoldsAValueOrAnError) {
  const result<std::string> value(std::string("text"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "text");
  EXPECT_EQ(value->size(), 4U);

  const result<std::string> failed(sys_error{ENOENT});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().number, ENOENT);

  // The value moves out whole; a move-only value works.
  result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // The rvalue overload of operator* moves the value out of the variant, which a unique_ptr needs.
  const std::unique_ptr<int> taken = *std::move(owned);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, TheVoidFormIsASuccessUntilGivenAnError) {
  struct reason {
    std::string text;
  };
  const result<void, reason> ok;
  EXPECT_TRUE(ok.has_value());
  const result<void, reason> failed(reason{"gone"});
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "gone");
}

TEST(Result, LastErrorTakesErrno) {
  // Clearing errno first shows that the failing close() set EBADF.
  errno = 0;
  ASSERT_EQ(::close(-1), -1);
  EXPECT_EQ(last_error().number, EBADF);
}

TEST(UniqueFd, ClosesOnceAndHandsOverOwnership) {
  int fds[2];
  // O_CLOEXEC makes fcntl(F_GETFD) read FD_CLOEXEC on an open end, which tells open from closed
  // below.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    unique_fd a(fds[0]);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(b.get(), fds[0]);
    const int kept = b.release();
    EXPECT_EQ(kept, fds[0]);
    // After release() b holds -1, so reset closes nothing and only takes fds[1].
    b.reset(fds[1]);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), FD_CLOEXEC);  // released: still open
    ::close(kept);
  }
  // Leaving the scope destroyed b, which closed fds[1], so fcntl fails with EBADF.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // reset's descriptor closed with its owner
  EXPECT_EQ(errno, EBADF);
}

TEST(ByteBuffer, GrowsAndKeepsItsContent) {
  byte_buffer buffer;
  for (int round = 0; round < 20; ++round) {
    // Twenty rounds of 1000 bytes, each filled with 'a' + round, so the last byte is 't'. Growth
    // runs 1000, 2000, 4000 and onward by doubling.
    buffer.reserve_extra(1000);
    std::fill_n(buffer.tail(), 1000, static_cast<char>('a' + round));
    buffer.commit(1000);
  }
  ASSERT_EQ(buffer.size(), 20000U);
  EXPECT_EQ(buffer.view()[0], 'a');
  EXPECT_EQ(buffer.view()[19999], 't');
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  // clear() only resets the size, so capacity stays.
  EXPECT_GE(buffer.capacity(), 20000U);
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kx-base-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable data().
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing.
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(DirectoryTest, ListsEveryEntryButDotAndDotDot) {
  for (const char* name : {"a", "b", ".hidden"}) {
    std::ofstream(root_ / name) << name;
  }
  fs::create_directory(root_ / "sub");
  auto listing = directory::open(root_.c_str());
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  while (const char* name = listing->next()) {
    names.emplace_back(name);
  }
  EXPECT_EQ(listing->error(), 0);
  // After the end, error_ stays 0 and next() keeps returning nullptr.
  EXPECT_EQ(listing->next(), nullptr);  // the end stays the end
  // readdir gives no order, so sort before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b", "sub"}));

  // Files below it open relative to its descriptor.
  const unique_fd file(::openat(listing->fd(), "a", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file.is_open());
  auto below = directory::open_at(listing->fd(), "sub");
  ASSERT_TRUE(below.has_value());
  // An empty directory lists nothing, since "." and ".." are skipped.
  EXPECT_EQ(below->next(), nullptr);
}

TEST_F(DirectoryTest, OpeningWhatIsNoDirectoryGivesTheErrno) {
  std::ofstream(root_ / "file") << "x";
  const auto missing = directory::open((root_ / "missing").c_str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().number, ENOENT);
  const auto file = directory::open((root_ / "file").c_str());
  ASSERT_FALSE(file.has_value());
  // O_DIRECTORY makes openat fail with ENOTDIR on a regular file.
  EXPECT_EQ(file.error().number, ENOTDIR);
}

}  // namespace
}  // namespace kx::base
