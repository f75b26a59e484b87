/*
 * Checks the wire codecs, the request frames, the buffered writer and reader, and the reply
 * encoders and decoders, each over a real pipe from test_pipe. The writer tests let bytes wait
 * until flush and then check what reached the pipe. The test that moves more than a pipe holds
 * starts a reader thread first, so the flush is not left waiting for a reader. The reply tests
 * encode a whole sequence, flush, close the write end and then decode in the same order, so one
 * decode past the last reply meets end of input, reported as error number 0.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace kx::protocol {
namespace {

// A pipe whose two ends are owned by unique_fd, so they are closed when the test ends, whatever
// way it ends; either end can also be closed early to make the other side see end of input or
// EPIPE.
struct test_pipe {
  base::unique_fd read_end;
  base::unique_fd write_end;
  test_pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any program this process execs, so no child can hold an end
    // open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  // With no read end, later writes fail with EPIPE; with no write end, reads see end of input once
  // the pipe is empty.
  void close_read() { read_end.reset(); }
  void close_write() { write_end.reset(); }
  // FIONREAD gives the bytes written but not yet read; n stays 0 if the ioctl fails.
  int pending() const {
    int n = 0;
    ::ioctl(read_end.get(), FIONREAD, &n);
    return n;
  }
  // Loops because one read may return fewer bytes than asked. It stops on end of input (0) or an
  // error (-1) and shrinks the vector to what arrived, so a short result shows up as a size
  // mismatch; while the write end stays open it blocks until n bytes come.
  std::vector<std::uint8_t> drain(std::size_t n) const {
    std::vector<std::uint8_t> bytes(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(read_end.get(), bytes.data() + got, n - got);
      if (r <= 0) {
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
  }
};

// The Hello is the four magic bytes, version 2, then the flag; store_u64_le writes the lowest byte
// first; to_opcode accepts only 0 to 4.
TEST(Wire, HelloAndLittleEndianCodecs) {
  EXPECT_EQ(make_hello(true), (std::array<std::uint8_t, 6>{'K', 'X', 'C', '1', 2, 1}));
  EXPECT_EQ(make_hello(false)[5], 0);

  std::uint8_t out[8];
  store_u64_le(out, 0x0102030405060708ULL);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

  EXPECT_EQ(to_opcode(4), opcode::FindLogFile);
  EXPECT_FALSE(to_opcode(5));
  EXPECT_FALSE(to_opcode(255));
}

// parse_hello checks the version before the flag when the magic matches, so "another version" is
// other_version even though its flag is valid, while a bad flag at version 2 is not_a_helper. Both
// kinds carry byte 4, which for the script bytes is the character 'b'.
TEST(Wire, HellosThatAreNotThisProtocolsAreToldApart) {
  using kind = hello_mismatch::kind;
  struct example {
    const char* name;
    std::array<std::uint8_t, 6> bytes;
    std::optional<kind> problem;
  };
  const example examples[] = {
      {"capable", {'K', 'X', 'C', '1', 2, 1}, std::nullopt},
      {"not capable", {'K', 'X', 'C', '1', 2, 0}, std::nullopt},
      {"another version", {'K', 'X', 'C', '1', 3, 0}, kind::other_version},
      {"flag out of range", {'K', 'X', 'C', '1', 2, 2}, kind::not_a_helper},
      {"another program", {'#', '!', '/', 'b', 'i', 'n'}, kind::not_a_helper},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    const auto parsed = parse_hello(e.bytes);
    // An assert, not an expect, so parsed-> below is only used on a success.
    ASSERT_EQ(parsed.has_value(), !e.problem.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->version, 2);
      EXPECT_EQ(parsed->ptrace_capable, e.bytes[5] == 1);
    } else {
      EXPECT_EQ(parsed.error().what, *e.problem);
      EXPECT_EQ(parsed.error().version, e.bytes[4]);
    }
  }
}

// A request frame is the opcode byte and then its arguments: here opcode 0, pid 1 as u32 LE,
// address 0x1000 as u64 LE (0, 0x10, 0, ...), length 8 as u32 LE, 17 bytes in all.
TEST(Requests, FramesAreByteExactBothWays) {
  // "Process 1, 8 bytes at 0x1000": the address is packed right after the pid.
  const auto read = encode_request(read_memory_request{1, 0x1000, 8});
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}));
  // decode takes the 16 argument bytes after the opcode, matching ARGUMENT_SIZES[0] = 4 + 8 + 4.
  const auto decoded = read_memory_request::decode(std::span(read).subspan<1, 16>());
  EXPECT_EQ(decoded.pid, 1U);
  EXPECT_EQ(decoded.address, 0x1000U);
  EXPECT_EQ(decoded.length, 8U);

  EXPECT_EQ(encode_request(find_processes_request{}), (std::array<std::uint8_t, 1>{1}));
  EXPECT_EQ(encode_request(list_regions_request{0x01020304, true}),
            (std::array<std::uint8_t, 6>{2, 4, 3, 2, 1, 1}));
  EXPECT_EQ(encode_request(get_wine_prefix_request{7}),
            (std::array<std::uint8_t, 5>{3, 7, 0, 0, 0}));
  EXPECT_EQ(encode_request(find_log_file_request{7}), (std::array<std::uint8_t, 5>{4, 7, 0, 0, 0}));
  // One entry per opcode: ListRegions has 5 bytes (pid and flag), FindProcesses none.
  EXPECT_EQ(ARGUMENT_SIZES, (std::array<std::size_t, 5>{16, 0, 5, 4, 4}));

  // Any flag byte but 0 asks for large regions.
  for (const std::uint8_t flag : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{255}}) {
    SCOPED_TRACE(int{flag});
    // Pid 9 as u32 LE, then the flag byte under test.
    const std::uint8_t block[5] = {9, 0, 0, 0, flag};
    const auto list = list_regions_request::decode(block);
    EXPECT_EQ(list.pid, 9U);
    EXPECT_EQ(list.include_large, flag != 0);
  }
}

// Three fields of 1 + 4 + 2 bytes go into the buffer; pending() at 0 shows none of them reached
// the pipe before flush, and drain(7) then sees all of them in order.
TEST(BufferedWriter, SmallFieldsWaitForTheFlushAndLeaveTogether) {
  test_pipe p;
  buffered_writer out(p.write_end.get());
  ASSERT_TRUE(out.write_u8(1));
  ASSERT_TRUE(out.write_u32_le(2));
  ASSERT_TRUE(out.write_bytes(std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(p.pending(), 0);
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(p.drain(7), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 'a', 'b'}));
  EXPECT_TRUE(out.flush());  // nothing held: no write, no failure
}

// Sizes sit just under, at and just over the 1024-byte capacity and past PIECE_SIZE, up to
// MAX_TRANSFER (4 MiB). Each run comes after a 4-byte length that is already waiting in the
// buffer.
TEST(BufferedWriter, RunsOfEverySizeArriveWholeAndInOrder) {
  // Around the buffer's capacity and the piece size, with and without held bytes before them.
  const std::size_t capacity = 1024;
  for (const std::size_t size : {std::size_t{1}, capacity - 3, capacity, capacity + 1,
                                 buffered_writer::PIECE_SIZE + 5, std::size_t{MAX_TRANSFER}}) {
    SCOPED_TRACE(size);
    test_pipe p;
    std::vector<std::uint8_t> run(size);
    // Values count up from 7 and wrap at 256, so a run shifted or reordered in transit would not
    // match.
    std::iota(run.begin(), run.end(), std::uint8_t{7});
    std::vector<std::uint8_t> received;
    // Started before any write: MAX_TRANSFER is larger than a pipe holds, and flush would wait for
    // a reader without it.
    std::thread reader([&] { received = p.drain(4 + size); });
    buffered_writer out(p.write_end.get(), capacity);
    EXPECT_TRUE(out.write_u32_le(static_cast<std::uint32_t>(size)));
    EXPECT_TRUE(out.write_bytes(run));
    EXPECT_TRUE(out.flush());
    reader.join();
    ASSERT_EQ(received.size(), 4 + size);
    // The first four bytes received are the length prefix; the run follows from byte 4.
    EXPECT_EQ(load_u32_le(std::span(received).first<4>()), size);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), received.begin() + 4));
  }
}

// SIGPIPE is ignored so that writing to a pipe with no reader returns EPIPE instead of ending the
// test process.
TEST(BufferedWriter, FailureIsStickyWhenTheReaderIsGone) {
  ::signal(SIGPIPE, SIG_IGN);
  test_pipe p;
  p.close_read();
  buffered_writer out(p.write_end.get());
  // write_u8 succeeds here because the byte only waits in the buffer; the failure shows up at
  // flush.
  EXPECT_TRUE(out.write_u8(1));  // only buffered so far
  const auto flushed = out.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().number, EPIPE);
  // After the failed flush the writer keeps EPIPE and reports it for later writes too, and a later
  // flush fails again.
  EXPECT_EQ(out.write_u8(2).status().error().number, EPIPE);
  EXPECT_FALSE(out.flush());
  // An encoder writes all its fields and reports the failure they met.
  const auto encoded = encode_optional_text(out, "/home/u/.wine");
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().number, EPIPE);
}

// A 4-byte buffer and 11 waiting bytes: one takes byte 1, six takes bytes 2 to 7, leaving 8 to 11.
// A 5-byte read then finds only 4 and fails with number 0, end of input, and the one-byte read
// after it fails as well.
TEST(BufferedReader, ExactReadsAcrossWritesAndEndOfInput) {
  test_pipe p;
  buffered_reader in(p.read_end.get(), 4);
  const std::uint8_t sent[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(::write(p.write_end.get(), sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
  std::uint8_t one[1];
  std::uint8_t six[6];
  ASSERT_TRUE(in.read_exact(one));
  EXPECT_EQ(one[0], 1);
  ASSERT_TRUE(in.read_exact(six));  // larger than the buffer: part staged, part direct
  EXPECT_EQ(six[5], 7);
  p.close_write();
  std::uint8_t five[5];
  const auto cut = in.read_exact(five);  // only 4 bytes remain
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().number, 0);
  EXPECT_FALSE(in.read_exact(one));
}

// record_into makes the reader append every byte it hands out. Bytes 1 to 40 are sent; the first
// byte goes before recording starts, so record holds 2 to 12 (11 bytes). Once recording stops, its
// size stays at 11.
TEST(BufferedReader, RecordsWhatItHandsOutWhetherStagedOrReadDirectly) {
  test_pipe p;
  buffered_reader in(p.read_end.get(), 4);
  std::vector<std::uint8_t> sent(40);
  std::iota(sent.begin(), sent.end(), std::uint8_t{1});
  ASSERT_EQ(::write(p.write_end.get(), sent.data(), sent.size()),
            static_cast<ssize_t>(sent.size()));
  std::vector<std::uint8_t> record;
  std::uint8_t one[1];
  std::uint8_t ten[10];
  ASSERT_TRUE(in.read_exact(one));  // before recording: not kept
  in.record_into(&record);
  ASSERT_TRUE(in.read_exact(one));  // staged
  ASSERT_TRUE(in.read_exact(ten));  // the staged rest, then straight from the pipe
  EXPECT_EQ(record, std::vector<std::uint8_t>(sent.begin() + 1, sent.begin() + 12));
  in.record_into(nullptr);
  ASSERT_TRUE(in.read_exact(ten));
  EXPECT_EQ(record.size(), 11u);
}

// The writer waits for an ack before each message, so the reader's buffer is empty each time and
// it has to wait for input in poll_then_block mode. Every 50th message is split after 2 bytes:
// message 50 carries index 50, then 350 mod 256 = 94, sent as 2 bytes, a 30 µs pause, then 3
// bytes.
TEST(BufferedReader, PollingForInputReadsTheSameBytesAndLeavesTheFlagsAlone) {
  // A writer that answers each acknowledgement at once, as a host following pointers does, so
  // the reader polls; now and then it pauses mid-message, or for longer than a burst lasts. A
  // capacity of 4 sends the 5-byte messages past the buffer, straight into the destination.
  test_pipe requests;
  test_pipe acks;
  // Kept to check, once the test ends, that waiting for input left the descriptor's flags as they
  // were.
  const int flags = ::fcntl(requests.read_end.get(), F_GETFL);
  constexpr std::uint32_t MESSAGES = 3000;
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < MESSAGES; ++i) {
      std::uint8_t message[5];
      store_u32_le(std::span(message).first<4>(), i);
      message[4] = static_cast<std::uint8_t>(i * 7);
      const std::size_t first = i % 50 == 0 ? 2 : sizeof message;
      ASSERT_EQ(::write(requests.write_end.get(), message, first), static_cast<ssize_t>(first));
      if (first < sizeof message) {
        std::this_thread::sleep_for(std::chrono::microseconds(i % 100 == 0 ? 500 : 30));
        ASSERT_EQ(::write(requests.write_end.get(), message + first, sizeof message - first),
                  static_cast<ssize_t>(sizeof message - first));
      }
      std::uint8_t ack = 0;
      ASSERT_EQ(::read(acks.read_end.get(), &ack, 1), 1);
    }
    requests.close_write();
  });
  buffered_reader in(requests.read_end.get(), 4);
  in.set_input_wait(buffered_reader::input_wait::poll_then_block);
  std::uint32_t received = 0;
  // A failed read or ack ends the loop early; the count check after join then reports how far it
  // got.
  for (; received < MESSAGES; ++received) {
    std::uint8_t message[5];
    if (!in.read_exact(message)) {
      break;
    }
    EXPECT_EQ(load_u32_le(std::span<const std::uint8_t>(message).first<4>()), received);
    EXPECT_EQ(message[4], static_cast<std::uint8_t>(received * 7));
    const std::uint8_t ack = 1;
    if (::write(acks.write_end.get(), &ack, 1) != 1) {
      break;
    }
  }
  writer.join();
  EXPECT_EQ(received, MESSAGES);
  std::uint8_t more[1];
  // The writer closed its end after the last message, so one more read meets end of input, number
  // 0.
  const auto end = in.read_exact(more);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().number, 0);
  EXPECT_EQ(::fcntl(requests.read_end.get(), F_GETFL), flags);
}

// Absent is the byte 0 alone; "ab" is 1, length 2 as u32 LE, then 'a' and 'b' (7 bytes); the
// 3-byte text takes 1 + 4 + 3 = 8; 16 in all.
TEST(OptionalText, AbsentAndPresentEncodings) {
  test_pipe p;
  buffered_writer out(p.write_end.get());
  ASSERT_TRUE(encode_optional_text(out, std::nullopt));
  ASSERT_TRUE(encode_optional_text(out, "ab"));
  ASSERT_TRUE(encode_optional_text(out, "\xEF\xBF\xBD"));
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(p.drain(16), (std::vector<std::uint8_t>{0, 1, 2, 0, 0, 0, 'a', 'b', 1, 3, 0, 0, 0, 0xEF,
                                                    0xBF, 0xBD}));
}

// Encodes one of each reply, closes the write end and decodes them in the same order. A read head
// tells only the count, and the data bytes after it are read separately with read_exact.
TEST(Replies, EveryReplyDecodesAsItWasEncoded) {
  test_pipe p;
  buffered_writer out(p.write_end.get());
  const std::uint8_t data[] = {1, 2, 3};
  const std::uint32_t pids[] = {42, 7};
  const region regions[] = {{0x1000, 0x2000}, {0xFFFFFFFFFFFF0000, 1}};
  ASSERT_TRUE(encode_read_memory_reply(out, data));
  ASSERT_TRUE(encode_read_memory_reply(out, {}));
  ASSERT_TRUE(encode_read_memory_failure(out, 14));
  ASSERT_TRUE(encode_find_processes_reply(out, 300, pids));
  ASSERT_TRUE(encode_list_regions_reply(out, std::span<const region>(regions)));
  ASSERT_TRUE(encode_list_regions_failure(out, 0));
  ASSERT_TRUE(encode_optional_text(out, "/home/u/.wine"));
  ASSERT_TRUE(out.flush());
  p.close_write();

  buffered_reader in(p.read_end.get());
  const auto head = decode_read_memory_head(in, 3);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->count, 3U);
  std::uint8_t back[3];
  ASSERT_TRUE(in.read_exact(back));
  EXPECT_EQ(back[2], 3);
  const auto empty = decode_read_memory_head(in, 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0U);
  // An empty success has count 0 and no error_number, which tells it apart from the failure below.
  EXPECT_FALSE(empty->error_number);
  const auto failed = decode_read_memory_head(in, 3);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error_number, std::optional<std::uint32_t>(14));

  const auto scan = decode_find_processes_reply(in);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->scanned_count, 300U);
  EXPECT_EQ(std::vector<std::uint32_t>(scan->found().begin(), scan->found().end()),
            (std::vector<std::uint32_t>{42, 7}));

  const auto listed = decode_list_regions_head(in);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->count, 2U);
  for (const region& expected : regions) {
    const auto r = decode_region(in);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected);
  }
  const auto refused = decode_list_regions_head(in);
  ASSERT_TRUE(refused.has_value());
  // The failure with 0 comes back as a present error_number of 0, not as a success.
  EXPECT_EQ(refused->error_number, std::optional<std::uint32_t>(0));

  const auto text = decode_optional_text(in);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("/home/u/.wine"));
  const auto end = decode_optional_text(in);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().number, 0);  // input ended
}

// Each example is a reply that a decoder must refuse with EPROTO: a read head of 5 bytes when 4
// were asked, a pid count of 17 after a scanned count of 0, a list status of 2, and a text flag of
// 2.
TEST(Replies, MalformedRepliesAreRefusedNotMisread) {
  // Each would desynchronise the stream if it were taken at its word.
  struct example {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int which;  // 0 read head (asked 4), 1 process list, 2 region list, 3 optional text
  };
  const example examples[] = {
      {"more bytes than asked", {5, 0, 0, 0}, 0},
      {"seventeen pids", {0, 0, 0, 0, 17}, 1},
      {"list status 2", {2, 0, 0, 0, 0}, 2},
      {"text flag 2", {2}, 3},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    test_pipe p;
    ASSERT_EQ(::write(p.write_end.get(), e.bytes.data(), e.bytes.size()),
              static_cast<ssize_t>(e.bytes.size()));
    p.close_write();
    buffered_reader in(p.read_end.get());
    // -1 when the bytes were taken for a valid reply.
    const auto error_of = [](const auto& decoded) {
      // -1 for a reply that was taken as valid, so a success never matches EPROTO.
      return decoded.has_value() ? -1 : decoded.error().number;
    };
    int number = 0;
    switch (e.which) {
      case 0:
        number = error_of(decode_read_memory_head(in, 4));
        break;
      case 1:
        number = error_of(decode_find_processes_reply(in));
        break;
      case 2:
        number = error_of(decode_list_regions_head(in));
        break;
      default:
        number = error_of(decode_optional_text(in));
        break;
    }
    EXPECT_EQ(number, EPROTO);
  }
}

}  // namespace
}  // namespace kx::protocol
