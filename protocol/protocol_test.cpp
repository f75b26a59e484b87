#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/optional_text.h"
#include "protocol/wire.h"

namespace kx::protocol {
namespace {

struct test_pipe {
  int read_end = -1;
  int write_end = -1;
  test_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~test_pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) {
      ::close(read_end);
      read_end = -1;
    }
  }
  void close_write() {
    if (write_end >= 0) {
      ::close(write_end);
      write_end = -1;
    }
  }
  int pending() const {
    int n = 0;
    ::ioctl(read_end, FIONREAD, &n);
    return n;
  }
  std::vector<std::uint8_t> drain(std::size_t n) const {
    std::vector<std::uint8_t> bytes(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(read_end, bytes.data() + got, n - got);
      if (r <= 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
  }
};

TEST(Wire, HelloAndLittleEndianCodecs) {
  EXPECT_EQ(make_hello(true), (std::array<std::uint8_t, 6>{'K', 'X', 'C', '1', 2, 1}));
  EXPECT_EQ(make_hello(false)[5], 0);

  // The request of "process 1, 8 bytes at 0x1000", as it crosses the wire.
  const std::uint8_t block[16] = {1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
  const std::span<const std::uint8_t, 16> args(block);
  EXPECT_EQ(load_u32_le(args.subspan<0, 4>()), 1U);
  EXPECT_EQ(load_u64_le(args.subspan<4, 8>()), 0x1000U);
  EXPECT_EQ(load_u32_le(args.subspan<12, 4>()), 8U);

  std::uint8_t out[8];
  store_u64_le(out, 0x0102030405060708ULL);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  EXPECT_EQ(to_opcode(4), opcode::FindLogFile);
  EXPECT_FALSE(to_opcode(5));
  EXPECT_FALSE(to_opcode(255));
}

TEST(BufferedWriter, SmallFieldsWaitForTheFlushAndLeaveTogether) {
  test_pipe p;
  buffered_writer out(p.write_end);
  ASSERT_TRUE(out.write_u8(1));
  ASSERT_TRUE(out.write_u32_le(2));
  ASSERT_TRUE(out.write_bytes(std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(p.pending(), 0);
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(p.drain(7), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 'a', 'b'}));
  EXPECT_TRUE(out.flush());  // nothing held: no write, no failure
}

TEST(BufferedWriter, RunsOfEverySizeArriveWholeAndInOrder) {
  // Around the buffer's capacity and the piece size, with and without held bytes before them.
  const std::size_t capacity = 1024;
  for (const std::size_t size : {std::size_t{1}, capacity - 3, capacity, capacity + 1,
                                 buffered_writer::PIECE_SIZE + 5, std::size_t{MAX_TRANSFER}}) {
    SCOPED_TRACE(size);
    test_pipe p;
    std::vector<std::uint8_t> run(size);
    std::iota(run.begin(), run.end(), std::uint8_t{7});
    std::vector<std::uint8_t> received;
    std::thread reader([&] { received = p.drain(4 + size); });
    buffered_writer out(p.write_end, capacity);
    EXPECT_TRUE(out.write_u32_le(static_cast<std::uint32_t>(size)));
    EXPECT_TRUE(out.write_bytes(run));
    EXPECT_TRUE(out.flush());
    reader.join();
    ASSERT_EQ(received.size(), 4 + size);
    EXPECT_EQ(load_u32_le(std::span(received).first<4>()), size);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), received.begin() + 4));
  }
}

TEST(BufferedWriter, FailureIsStickyWhenTheReaderIsGone) {
  ::signal(SIGPIPE, SIG_IGN);
  test_pipe p;
  p.close_read();
  buffered_writer out(p.write_end);
  EXPECT_TRUE(out.write_u8(1));  // only buffered so far
  EXPECT_FALSE(out.flush());
  EXPECT_EQ(out.error(), EPIPE);
  EXPECT_FALSE(out.write_u8(2));
  EXPECT_FALSE(out.flush());
}

TEST(BufferedReader, ExactReadsAcrossWritesAndEndOfInput) {
  test_pipe p;
  buffered_reader in(p.read_end, 4);
  const std::uint8_t sent[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(::write(p.write_end, sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
  std::uint8_t one[1];
  std::uint8_t six[6];
  ASSERT_TRUE(in.read_exact(one));
  EXPECT_EQ(one[0], 1);
  ASSERT_TRUE(in.read_exact(six));  // larger than the buffer: part staged, part direct
  EXPECT_EQ(six[5], 7);
  p.close_write();
  std::uint8_t five[5];
  EXPECT_FALSE(in.read_exact(five));  // only 4 bytes remain
  EXPECT_EQ(in.error(), 0);
  EXPECT_FALSE(in.read_exact(one));
}

TEST(OptionalText, AbsentAndPresentEncodings) {
  test_pipe p;
  buffered_writer out(p.write_end);
  ASSERT_TRUE(write_optional_text(out, std::nullopt));
  ASSERT_TRUE(write_optional_text(out, "ab"));
  ASSERT_TRUE(write_optional_text(out, "\xEF\xBF\xBD"));
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(p.drain(16), (std::vector<std::uint8_t>{0, 1, 2, 0, 0, 0, 'a', 'b', 1, 3, 0, 0, 0, 0xEF,
                                                    0xBF, 0xBD}));
}

}  // namespace
}  // namespace kx::protocol
