// The client library's trace against the real helper: every message reaches the callback in the
// order it crossed the pipes, with the very bytes of the wire and their decoded fields.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.h"
#include "tests/kxc_target.h"

namespace kx::tests {
namespace {

using direction = kx::client::trace_event::direction;

// Holds its own copies of each trace event's name, fields and bytes, so a record does not depend
// on the event's storage once the callback has returned.
struct recorded {
  direction way;
  std::string name;
  std::string fields;
  std::vector<std::uint8_t> bytes;
  std::uint64_t bytes_not_shown;
};

// The callback captures the vector by reference, so that vector must outlive the helper started
// with these options; every message the helper exchanges appends one record.
kx::client::spawn_options recording_into(std::vector<recorded>& events) {
  kx::client::spawn_options options;
  options.trace = [&events](const kx::client::trace_event& e) {
    events.push_back({e.way,
                      std::string(e.name),
                      e.fields,
                      {e.bytes.begin(), e.bytes.end()},
                      e.bytes_not_shown});
  };
  return options;
}

// Little-endian, as the wire frames are: for example, le32(3) gives {3, 0, 0, 0} and
// le32(0xFFFFFFFF) gives four 0xFF bytes.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Takes the expected request bytes from the protocol encoder, so the test checks that the trace
// shows exactly what was written rather than a hand-built copy.
template <typename Request>
std::vector<std::uint8_t> frame(const Request& r) {
  const auto f = kx::protocol::encode_request(r);
  return {f.begin(), f.end()};
}

TEST(KxClientTrace, EachMessageWithItsBytesAndFields) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  std::vector<recorded> events;
  auto h = kx::client::helper::start(HELPER, recording_into(events));
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->read_memory(pid, target.marker(), 3).has_value());
  // A missing pid still returns a value: the helper answers with a failure status and errno, and
  // the conversation goes on.
  ASSERT_TRUE(h->read_memory(MISSING_PID, 0x1000, 8).has_value());
  ASSERT_TRUE(h->get_wine_prefix(pid).has_value());
  const auto regions = h->list_regions(pid);
  ASSERT_TRUE(regions.has_value());

  // The expected replies: a read is its 4-byte count and then the data, a failed read is
  // 0xFFFFFFFF and then the errno, and the prefix is a present byte of 1, a 4-byte length and the
  // text.
  std::vector<std::uint8_t> marker_reply = le32(3);
  marker_reply.insert(marker_reply.end(), {'k', 'x', 'c'});
  std::vector<std::uint8_t> failed_reply = le32(0xFFFFFFFF);
  const auto esrch = le32(ESRCH);
  failed_reply.insert(failed_reply.end(), esrch.begin(), esrch.end());
  std::vector<std::uint8_t> prefix_reply = {1};
  const auto prefix_length = le32(static_cast<std::uint32_t>(target.prefix().size()));
  prefix_reply.insert(prefix_reply.end(), prefix_length.begin(), prefix_length.end());
  prefix_reply.insert(prefix_reply.end(), target.prefix().begin(), target.prefix().end());

  struct expected {
    direction way;
    std::string name;
    std::string fields;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<expected> wanted = {
      {direction::to_helper, "ReadMemory",
       "pid " + target.pid() + ", address 0x" + hex(target.marker()) + ", length 3",
       frame(kx::protocol::read_memory_request{pid, target.marker(), 3})},
      {direction::from_helper, "ReadMemory", "3 bytes", marker_reply},
      {direction::to_helper, "ReadMemory", "pid 2147483632, address 0x1000, length 8",
       frame(kx::protocol::read_memory_request{MISSING_PID, 0x1000, 8})},
      {direction::from_helper, "ReadMemory", "failed, errno 3 (ESRCH)", failed_reply},
      {direction::to_helper, "GetWinePrefix", "pid " + target.pid(),
       frame(kx::protocol::get_wine_prefix_request{pid})},
      {direction::from_helper, "GetWinePrefix", "\"" + target.prefix() + "\"", prefix_reply},
  };
  // One Hello, the six expected messages, and then the ListRegions request and its reply; any
  // other message would shift the indices used below.
  ASSERT_EQ(events.size(), 1 + wanted.size() + 2);
  EXPECT_EQ(events[0].name, "Hello");
  EXPECT_EQ(events[0].way, direction::from_helper);
  // The Hello is six bytes, as the script in the last test writes them: four letters and then two
  // more bytes.
  EXPECT_EQ(events[0].bytes.size(), 6u);
  EXPECT_EQ(events[0].bytes[0], 'K');
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(i);
    const recorded& e = events[1 + i];
    EXPECT_EQ(e.way, wanted[i].way);
    EXPECT_EQ(e.name, wanted[i].name);
    EXPECT_EQ(e.fields, wanted[i].fields);
    EXPECT_EQ(e.bytes, wanted[i].bytes);
    EXPECT_EQ(e.bytes_not_shown, 0u);
  }
  // The regions reply: status, count and 16 bytes a region, as listed.
  const recorded& list = events.back();
  EXPECT_EQ(list.fields, std::to_string(regions->regions.size()) + " regions");
  // The 5 is the status byte and a 4-byte count; with three regions, for example, the reply is 5 +
  // 48 = 53 bytes.
  ASSERT_EQ(list.bytes.size(), 5 + 16 * regions->regions.size());
  EXPECT_EQ(list.bytes[0], 1);
}

TEST(KxClientTrace, PipelinedRequestsComeBeforeTheirRepliesAndSplicedDataIsCounted) {
  const kxc_target target({});
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  std::vector<recorded> events;
  auto h = kx::client::helper::start(HELPER, recording_into(events));
  ASSERT_TRUE(h.has_value());
  const std::vector<kx::client::read_request> requests = {{pid, target.marker(), 4},
                                                          {pid, target.marker(), 8}};
  // Both requests fit in one window, so both are written before the first reply is read; the trace
  // records the pipes' order, not the order of the calls.
  ASSERT_TRUE(h->read_memory_pipelined(requests, [](auto...) { return true; }).has_value());
  std::vector<std::string> order;
  for (std::size_t i = 1; i < events.size(); ++i) {
    order.push_back((events[i].way == direction::to_helper ? "-> " : "<- ") + events[i].fields);
  }
  const std::string request = "-> pid " + target.pid() + ", address 0x" + hex(target.marker());
  EXPECT_EQ(order, (std::vector<std::string>{request + ", length 4", request + ", length 8",
                                             "<- 4 bytes", "<- 8 bytes"}));

  // Cleared so that the indices below count only this run: 0 and 1 are the requests, and 2 and 3
  // are the replies.
  events.clear();
  const temp_dir scratch("kx-trace");
  const fs::path& dir = scratch.path();
  const base::unique_fd file(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.is_open());
  ASSERT_TRUE(h->read_memory_pipelined_to_files(
                   requests,
                   [&](std::size_t, const kx::client::read_outcome&) {
                     // Both replies land at offset 0 of the same file; only what the trace records
                     // is checked here, not the file's contents.
                     return kx::client::file_sink{file.get(), 0};
                   },
                   [](auto...) { return true; })
                  .has_value());
  ASSERT_EQ(events.size(), 4u);
  // Only the count is shown; the data went on into the file without passing through the reader.
  EXPECT_EQ(events[2].bytes, le32(4));
  EXPECT_EQ(events[2].bytes_not_shown, 4u);
  EXPECT_EQ(events[3].bytes, le32(8));
  EXPECT_EQ(events[3].bytes_not_shown, 8u);
}

TEST(KxClientTrace, AReplyCutShortIsShownAsFarAsItCame) {
  const temp_dir scratch("kx-trace");
  const fs::path& dir = scratch.path();
  // Greets, takes one request and answers with only part of a FindProcesses reply.
  const fs::path script = dir / "cut";
  // The script greets, swallows the one-byte FindProcesses request, and then writes three bytes of
  // the reply before it exits, which closes the pipe mid-reply.
  std::ofstream(script) << "#!/bin/sh\nprintf 'KXC1\\002\\000'\nhead -c 1 >/dev/null\n"
                        << "printf '\\007\\000\\000'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::vector<recorded> events;
  auto h = kx::client::helper::start(script.string(), recording_into(events));
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->find_processes().has_value());
  // The Hello, the request and the partial reply: even a failed read is traced, with the bytes
  // that did arrive.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "FindProcesses");
  EXPECT_EQ(events[2].fields, "cut short: the conversation failed here");
  EXPECT_EQ(events[2].bytes, (std::vector<std::uint8_t>{7, 0, 0}));
}

}  // namespace
}  // namespace kx::tests
