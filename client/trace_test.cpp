/*
 * Checks the trace text against exact expected strings. One table drives format_trace_event
 * through headers, line wrapping, the max_bytes cut and unseen bytes. Another table checks a
 * trace_fields result for each kind of request and reply. Each row runs under SCOPED_TRACE so that
 * a failure names its case.
 */
#include "client/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::client {
namespace {

TEST(TraceFormat, HeaderThenHexSixteenToALineThenWhatWasLeftOut) {
  std::vector<std::uint8_t> bytes(40);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte i is i*7 cut to 8 bits, which makes the dump predictable: byte 16 is 112, shown as 70.
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  }
  using direction = trace_event::direction;
  struct example {
    const char* name;
    direction way;
    std::string_view message;
    const char* fields;
    std::span<const std::uint8_t> shown;
    std::uint64_t not_shown;
    std::size_t max_bytes;
    const char* text;
  };
  const std::span<const std::uint8_t> all(bytes);
  // In the cut row, 40 bytes at a limit of 16 show one line and report 40 - 16 = 24 more. In the
  // unseen row, 4 bytes are shown and 1 is not shown, which reports 1 more byte plus the unseen
  // note.
  const example examples[] = {
      {"request without fields", direction::to_helper, "FindProcesses", "", all.first(1), 0, 256,
       "-> FindProcesses\n      00\n"},
      {"two lines", direction::from_helper, "ReadMemory", "16 bytes", all.first(17), 0, 256,
       "<- ReadMemory: 16 bytes\n"
       "      00 07 0e 15 1c 23 2a 31 38 3f 46 4d 54 5b 62 69\n"
       "      70\n"},
      {"cut to the limit", direction::from_helper, "ListRegions", "2 regions", all, 0, 16,
       "<- ListRegions: 2 regions\n"
       "      00 07 0e 15 1c 23 2a 31 38 3f 46 4d 54 5b 62 69\n"
       "      ... 24 more bytes\n"},
      {"data passed on unseen", direction::from_helper, "ReadMemory", "1 byte", all.first(4), 1,
       256, "<- ReadMemory: 1 byte\n      00 07 0e 15\n      ... 1 more byte, passed on unseen\n"},
      {"no bytes at all",
       direction::to_helper,
       "bytes",
       "sent as they are",
       {},
       0,
       256,
       "-> bytes: sent as they are\n"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    // The aggregate follows the member order of trace_event: way, name, fields, bytes,
    // bytes_not_shown. max_bytes goes to the formatter separately.
    const trace_event event{e.way, e.message, e.fields, e.shown, e.not_shown};
    EXPECT_EQ(format_trace_event(event, e.max_bytes), e.text);
  }
}

TEST(TraceFields, DecodedAsAPersonReadsThem) {
  protocol::find_processes_reply scan;
  scan.scanned_count = 284;
  scan.pid_count = 2;
  // With pid_count 2 and two pids filled in, the expected text lists exactly 4242 and 4243 after
  // the counts.
  scan.pids[0] = 4242;
  scan.pids[1] = 4243;
  struct example {
    std::string text;
    std::string wanted;
  };
  // EPERM is 1 on Linux, so that row expects errno 1 with its name, while 60000 has no name and
  // comes out bare. The last row holds a backslash, quotes, a newline and DEL; each comes back
  // escaped, with the newline and DEL as \x0a and \x7f.
  const example examples[] = {
      {trace_fields(protocol::read_memory_request{7, 0x7f3a12340000, 64}),
       "pid 7, address 0x7f3a12340000, length 64"},
      {trace_fields(protocol::list_regions_request{7, true}), "pid 7, large regions too"},
      {trace_fields(protocol::list_regions_request{7, false}), "pid 7"},
      {trace_fields(protocol::hello_record{2, true}), "protocol version 2, holds CAP_SYS_PTRACE"},
      {trace_fields(protocol::read_memory_head{0, EPERM}), "failed, errno 1 (EPERM)"},
      {trace_fields(protocol::read_memory_head{0, 60000}), "failed, errno 60000"},
      {trace_fields(protocol::read_memory_head{1, std::nullopt}), "1 byte"},
      {trace_fields(scan), "284 processes scanned, 2 found: 4242, 4243"},
      {trace_fields(protocol::list_regions_head{0, 0}),
       "failed, no errno (the maps text is not UTF-8)"},
      {trace_fields(protocol::list_regions_head{812, std::nullopt}), "812 regions"},
      {trace_fields(std::optional<std::string>()), "absent"},
      {trace_fields(std::optional<std::string>("C:\\a \"b\"\n\x7f")),
       "\"C:\\\\a \\\"b\\\"\\x0a\\x7f\""},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.wanted);
    EXPECT_EQ(e.text, e.wanted);
  }
}

}  // namespace
}  // namespace kx::client
