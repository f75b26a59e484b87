// The C API against the real helper and a game target: the same conversation as the C++ client,
// its failures reported as statuses that stay, and memory handed out to free with kx_free.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/kx_client_c.h"
#include "tests/kxc_target.h"

namespace kx::tests {
namespace {

// A handle that is closed however the test ends.
struct handle {
  kx_helper* h = nullptr;
  kx_status started = KX_OK;
  // The status is kept instead of asserted because kx_start leaves a handle in h even when it
  // fails, and the failure tests call into that handle.
  explicit handle(const std::string& path) { started = kx_start(path.c_str(), &h); }
  // Not copyable, so kx_close runs once per handle.
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { kx_close(h); }
};

// Runs each call against a live target process found by its pid, and checks that a successful
// start leaves the error message empty.
TEST(KxCApi, EveryCallAgainstAGame) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  handle c(HELPER);
  ASSERT_EQ(c.started, KX_OK) << kx_error_message(c.h);
  EXPECT_EQ(kx_protocol_version(c.h), 2);
  EXPECT_GT(kx_helper_pid(c.h), 0);
  EXPECT_STREQ(kx_error_message(c.h), "");

  std::uint32_t scanned = 0;
  std::uint32_t pids[KX_MAX_PIDS];
  std::size_t found = 0;
  ASSERT_EQ(kx_find_processes(c.h, &scanned, pids, KX_MAX_PIDS, &found), KX_OK);
  EXPECT_GT(scanned, 0u);
  ASSERT_LE(found, KX_MAX_PIDS);
  // A full reply may leave it out when other tests' games run meanwhile.
  if (found < KX_MAX_PIDS) {
    EXPECT_NE(std::find(pids, pids + found, pid), pids + found) << "the game was not found";
  }

  kx_region* regions = nullptr;
  kx_outcome listed{};
  // The region array is allocated by the call and must go back through kx_free; the test looks for
  // the region holding the marker, start <= marker < start + size.
  ASSERT_EQ(kx_list_regions(c.h, pid, 0, &regions, &listed), KX_OK);
  ASSERT_FALSE(listed.failed);
  ASSERT_GT(listed.count, 0u);
  bool marker_listed = false;
  for (std::uint32_t i = 0; i < listed.count; ++i) {
    marker_listed |=
        target.marker() >= regions[i].start && target.marker() < regions[i].start + regions[i].size;
  }
  kx_free(regions);
  EXPECT_TRUE(marker_listed);

  // The buffer is sized to the marker, so a full read returns count equal to its length.
  std::string bytes(target.marker_length(), '\0');
  kx_outcome read{};
  ASSERT_EQ(kx_read_memory(c.h, pid, target.marker(), bytes.data(),
                           static_cast<std::uint32_t>(bytes.size()), &read),
            KX_OK);
  EXPECT_FALSE(read.failed);
  EXPECT_EQ(read.count, bytes.size());
  EXPECT_EQ(bytes, "kxc-target-marker-0123456789abcdef");

  char* text = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(kx_get_wine_prefix(c.h, pid, &text, &length), KX_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), target.prefix());
  EXPECT_EQ(length, target.prefix().size());
  kx_free(text);
  // A null length pointer is accepted when only the text is wanted.
  ASSERT_EQ(kx_find_log_file(c.h, pid, &text, nullptr), KX_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), target.log());
  kx_free(text);
  // Absent answers are NULL, and the conversation goes on.
  ASSERT_EQ(kx_find_log_file(c.h, MISSING_PID, &text, &length), KX_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(kx_last_status(c.h), KX_OK);
}

// The marker string starts "kxc-target", so the reads at offset 0 for 3, offset 4 for 6 and offset
// 0 for 1 give "kxc", "target" and "k". The request for MISSING_PID fails with ESRCH and hands the
// callback 0 bytes; indexes come back in request order.
TEST(KxCApi, PipelinedReadsComeInOrderAndStopWhenAsked) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  handle c(HELPER);
  ASSERT_EQ(c.started, KX_OK) << kx_error_message(c.h);
  const kx_read_request requests[] = {
      {pid, target.marker(), 3},
      {MISSING_PID, 0x1000, 8},
      {pid, target.marker() + 4, 6},
      {pid, target.marker(), 1},
  };
  struct seen {
    std::vector<std::size_t> indexes;
    std::vector<std::string> bytes;
    std::vector<kx_outcome> outcomes;
    std::size_t stop_after = 99;
  };
  const kx_reply_fn collect = [](void* context, std::size_t index, const kx_outcome* outcome,
                                 const std::uint8_t* bytes) -> int {
    auto* s = static_cast<seen*>(context);
    s->indexes.push_back(index);
    s->outcomes.push_back(*outcome);
    s->bytes.emplace_back(reinterpret_cast<const char*>(bytes), outcome->count);
    // Returning 0 asks the call to stop delivering replies after this one.
    return index == s->stop_after ? 0 : 1;
  };

  seen all;
  ASSERT_EQ(kx_read_memory_pipelined(c.h, requests, 4, 2, collect, &all), KX_OK);
  EXPECT_EQ(all.indexes, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(all.bytes, (std::vector<std::string>{"kxc", "", "target", "k"}));
  EXPECT_TRUE(all.outcomes[1].failed);
  EXPECT_EQ(all.outcomes[1].error_number, static_cast<std::uint32_t>(ESRCH));

  seen stopped;
  stopped.stop_after = 1;
  // With stop_after at 1 the callback sees only indexes 0 and 1, yet the call still returns KX_OK.
  ASSERT_EQ(kx_read_memory_pipelined(c.h, requests, 4, 0, collect, &stopped), KX_OK);
  EXPECT_EQ(stopped.indexes, (std::vector<std::size_t>{0, 1}));
  // The replies after the stop were read and dropped: the next call is in step.
  kx_outcome read{};
  char byte = 0;
  ASSERT_EQ(kx_read_memory(c.h, pid, target.marker() + 1, &byte, 1, &read), KX_OK);
  // Byte 1 of the marker is 'x'; reading it right shows no reply from the stopped call was left
  // unread.
  EXPECT_EQ(byte, 'x');
}

TEST(KxCApi, AFailedConversationStaysFailed) {
  const temp_dir scratch("kx-c-api");
  const fs::path& dir = scratch.path();
  // Greets, then leaves without answering.
  const fs::path quitter = dir / "quitter";
  // The script prints KXC1, version 2 and flag 0, which is a valid Hello, then exits: start
  // succeeds and the first request finds the helper gone.
  std::ofstream(quitter) << "#!/bin/sh\nprintf 'KXC1\\002\\000'\n";
  fs::permissions(quitter, fs::perms::owner_all);

  struct example {
    std::string name;
    std::string path;
    kx_status at_start;
    kx_status later;
  };
  // A path that cannot run fails at spawn, and a program that prints nothing fails at the Hello;
  // each handle then repeats its status on every later call.
  const example examples[] = {
      {"missing", "/nonexistent/kx_linux_compat", KX_SPAWN_FAILED, KX_SPAWN_FAILED},
      {"no Hello", "/bin/true", KX_BAD_HELLO, KX_BAD_HELLO},
      {"goes away", quitter.string(), KX_OK, KX_DISCONNECTED},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    handle c(e.path);
    ASSERT_NE(c.h, nullptr);
    EXPECT_EQ(c.started, e.at_start);
    std::uint32_t scanned = 0;
    std::size_t found = 0;
    EXPECT_EQ(kx_find_processes(c.h, &scanned, nullptr, 0, &found), e.later);
    EXPECT_EQ(kx_last_status(c.h), e.later);
    EXPECT_STRNE(kx_error_message(c.h), "");
    // Once failed, always failed: nothing more is sent.
    kx_outcome read{};
    char byte = 0;
    EXPECT_EQ(kx_read_memory(c.h, 1, 0, &byte, 1, &read), e.later);
  }
  // The spawn failure keeps the errno of the failed start, ENOENT for a missing file.
  handle missing("/nonexistent/kx_linux_compat");
  EXPECT_EQ(kx_error_number(missing.h), ENOENT);
}

// A call made from inside a callback on the same handle gets KX_BUSY and does not fail the
// conversation; kx_close from inside a callback ends the pipelined call with KX_OK after that
// reply.
TEST(KxCApi, ACallbackMayNotCallIntoItsHandleButMayCloseIt) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  const kx_read_request requests[] = {
      {pid, target.marker(), 3}, {pid, target.marker() + 4, 6}, {pid, target.marker(), 1}};
  struct seen {
    kx_helper* h = nullptr;
    bool close = false;
    std::vector<std::string> bytes;
    std::vector<kx_status> nested;
  };
  const kx_reply_fn call_back = [](void* context, std::size_t, const kx_outcome* outcome,
                                   const std::uint8_t* bytes) -> int {
    auto* s = static_cast<seen*>(context);
    s->bytes.emplace_back(reinterpret_cast<const char*>(bytes), outcome->count);
    if (s->close) {
      kx_close(s->h);
      return 1;
    }
    // A nested read would go out among the replies in flight and take one of them.
    char byte = 0;
    kx_outcome read{};
    s->nested.push_back(kx_read_memory(s->h, 1, 0, &byte, 1, &read));
    return 1;
  };

  handle c(HELPER);
  ASSERT_EQ(c.started, KX_OK) << kx_error_message(c.h);
  seen nesting;
  nesting.h = c.h;
  ASSERT_EQ(kx_read_memory_pipelined(c.h, requests, 3, 0, call_back, &nesting), KX_OK);
  EXPECT_EQ(nesting.bytes, (std::vector<std::string>{"kxc", "target", "k"}));
  // One KX_BUSY per reply, since the callback tries a nested read on each of the three.
  EXPECT_EQ(nesting.nested, (std::vector<kx_status>(3, KX_BUSY)));
  // Refused, not failed: the conversation goes on.
  EXPECT_EQ(kx_last_status(c.h), KX_OK);
  char byte = 0;
  kx_outcome read{};
  ASSERT_EQ(kx_read_memory(c.h, pid, target.marker() + 1, &byte, 1, &read), KX_OK);
  EXPECT_EQ(byte, 'x');

  // Closed by its first callback: no more replies reach it, and the handle ends with the call.
  kx_helper* closing = nullptr;
  ASSERT_EQ(kx_start(HELPER.c_str(), &closing), KX_OK);
  seen closed;
  closed.h = closing;
  closed.close = true;
  EXPECT_EQ(kx_read_memory_pipelined(closing, requests, 3, 0, call_back, &closed), KX_OK);
  EXPECT_EQ(closed.bytes, (std::vector<std::string>{"kxc"}));
}

// Each refused call returns KX_INVALID_ARGUMENT without touching the conversation, so the last
// status stays KX_OK and the next real call succeeds. A null pid array with capacity 0 is allowed.
TEST(KxCApi, MissingArgumentsAreRefusedAndTheConversationGoesOn) {
  handle c(HELPER);
  ASSERT_EQ(c.started, KX_OK) << kx_error_message(c.h);
  std::uint32_t scanned = 0;
  std::size_t found = 0;
  char byte = 0;
  EXPECT_EQ(kx_read_memory(c.h, 1, 0, &byte, 1, nullptr), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_find_processes(c.h, nullptr, nullptr, 0, &found), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_list_regions(c.h, 1, 0, nullptr, nullptr), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_get_wine_prefix(c.h, 1, nullptr, nullptr), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_read_memory_pipelined(c.h, nullptr, 0, 0, nullptr, nullptr), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_find_processes(nullptr, &scanned, nullptr, 0, &found), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_start(HELPER.c_str(), nullptr), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_last_status(c.h), KX_OK);
  EXPECT_EQ(kx_find_processes(c.h, &scanned, nullptr, 0, &found), KX_OK);
  // kx_close accepts a null handle.
  kx_close(nullptr);
}

TEST(KxCApi, TraceLinesReachTheCallback) {
  std::string trace;
  kx_helper* h = nullptr;
  const kx_trace_fn append = [](void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
  };
  // The trace callback receives text pieces and appends them; each request and reply line is
  // followed by its bytes in hex.
  ASSERT_EQ(kx_start_traced(HELPER.c_str(), append, &trace, &h), KX_OK);
  char* text = nullptr;
  EXPECT_EQ(kx_get_wine_prefix(h, MISSING_PID, &text, nullptr), KX_OK);
  kx_close(h);
  EXPECT_TRUE(trace.starts_with("<- Hello: protocol version 2")) << trace;
  // The request bytes are opcode 3, then pid 2147483632 as u32 LE: f0 ff ff 7f.
  EXPECT_TRUE(contains(trace, "-> GetWinePrefix: pid 2147483632\n      03 f0 ff ff 7f\n")) << trace;
  // An absent text is the single byte 0.
  EXPECT_TRUE(contains(trace, "<- GetWinePrefix: absent\n      00\n")) << trace;
}

// A target with one region whose bytes follow pattern_byte. Reads go into one caller buffer, each
// placed right after the previous request's asked length, not its returned count.
TEST(KxCApi, PipelinedReadsLandInTheCallersBufferOneAfterAnother) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  const std::uint64_t start = target.regions().at(0).start;
  handle c(HELPER);
  ASSERT_EQ(c.started, KX_OK) << kx_error_message(c.h);

  // Each read's place follows the one before; the buffer ends in the middle of the fourth.
  const kx_read_request requests[] = {
      {pid, start, 8},          {pid, 0x10, 8},         {pid, start + 1000, 3},
      {pid, start + 5000, 100}, {pid, start + 9000, 8},
  };
  // 69 bytes: 8 + 8 + 3 for the first three reads, then room for only 50 of the fourth read's 100.
  constexpr std::size_t SIZE = 8 + 8 + 3 + 50;
  std::vector<std::uint8_t> into(SIZE + 16, 0xEE);
  kx_outcome outcomes[5] = {};
  ASSERT_EQ(kx_read_memory_into(c.h, requests, 5, 2, into.data(), SIZE, outcomes), KX_OK);
  // The read at 0x10 fails with EFAULT but keeps its 8-byte slot (bytes 8 to 15); read 3 lands at
  // 16; read 4 at 19 is cut to 50; read 5 finds no room and returns 0 without failing.
  const std::uint32_t counts[] = {8, 0, 3, 50, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].count, counts[i]);
    EXPECT_EQ(outcomes[i].failed, i == 1 ? 1 : 0);
  }
  EXPECT_EQ(outcomes[1].error_number, static_cast<std::uint32_t>(EFAULT));
  const auto expect_pattern = [&](std::size_t at, std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(into[at + i], pattern_byte(0, offset + i)) << at + i;
    }
  };
  expect_pattern(0, 0, 8);
  expect_pattern(16, 1000, 3);
  expect_pattern(19, 5000, 50);
  // The failed read's place and everything past the buffer stay as they were.
  for (const std::size_t i : {std::size_t{8}, std::size_t{15}, SIZE, SIZE + 15}) {
    EXPECT_EQ(into[i], 0xEE) << i;
  }
  // Every reply was read whole: the conversation is in step.
  char marker[4];
  kx_outcome read{};
  ASSERT_EQ(kx_read_memory(c.h, pid, target.marker(), marker, 4, &read), KX_OK);
  EXPECT_EQ(std::string(marker, 4), "kxc-");

  // Null outcomes or a null buffer with a nonzero size is refused, while zero requests with every
  // pointer null succeeds.
  EXPECT_EQ(kx_read_memory_into(c.h, requests, 5, 0, into.data(), SIZE, nullptr),
            KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_read_memory_into(c.h, requests, 5, 0, nullptr, SIZE, outcomes), KX_INVALID_ARGUMENT);
  EXPECT_EQ(kx_read_memory_into(c.h, nullptr, 0, 0, nullptr, 0, nullptr), KX_OK);
}

}  // namespace
}  // namespace kx::tests
