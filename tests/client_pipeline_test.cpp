// The client library's Hello time limit and pipelined reads, against the real helper and
// kxc_target.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/kxc_target.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

TEST(KxcClient, HelloTimeLimitEndsTheWaitForASilentProgram) {
  // cat waits for input and never greets; without a limit start() would wait for ever.
  kx::client::spawn_options options;
  options.hello_timeout = std::chrono::milliseconds(200);
  const auto before = std::chrono::steady_clock::now();
  const auto started = kx::client::helper::start("/bin/cat", options);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().what, kx::client::client_error::kind::bad_hello);
  EXPECT_EQ(started.error().number, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // The real helper greets well within the same limit.
  EXPECT_TRUE(kx::client::helper::start(HELPER, options).has_value());

  // A program that neither greets nor leaves when its input closes is killed at once, without
  // the grace that a helper gets to finish (3 s).
  options.wrapper = {"/bin/sh", "-c", "exec sleep 30", "sh"};
  const auto sleeper_before = std::chrono::steady_clock::now();
  const auto sleeper = kx::client::helper::start(HELPER, options);
  ASSERT_FALSE(sleeper.has_value());
  EXPECT_EQ(sleeper.error().number, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - sleeper_before, std::chrono::milliseconds(2500));
}

TEST(KxcClient, StandardErrorBeforeTheHelloIsReadAsItComes) {
  // A launcher that writes more than a pipe holds before it starts the helper: were the pipe
  // not drained while the Hello is awaited, it would wait for ever and the start with it.
  kx::client::spawn_options options;
  options.launcher = {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' w >&2; exec \"$@\"",
                      "sh"};
  options.hello_timeout = std::chrono::seconds(20);
  auto h = kx::client::helper::start(HELPER, options);
  ASSERT_TRUE(h.has_value()) << kx::client::describe(h.error());
  EXPECT_TRUE(h->find_processes().has_value());
  h->close_input();
  h->wait();
  // The first 64 KiB of it are kept, and what the pipe held when the Hello came.
  const std::string text = h->take_stderr();
  EXPECT_GE(text.size(), 65536U);
  EXPECT_EQ(text.find_first_not_of('w'), std::string::npos);
}

TEST(KxcClient, ACallbackCannotCallIntoTheHelperItServes) {
  target_options options;
  options.game_name = false;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  auto h = kx::client::helper::start(HELPER);
  ASSERT_TRUE(h.has_value());
  const std::vector<kx::client::read_request> requests = {
      {pid, target.marker(), 3}, {pid, target.marker() + 4, 6}, {pid, target.marker(), 1}};
  std::vector<std::string> replies;
  std::vector<kx::client::client_error::kind> nested;
  const auto done = h->read_memory_pipelined(
      requests,
      [&](std::size_t, const kx::client::read_outcome&, std::span<const std::uint8_t> bytes) {
        replies.emplace_back(bytes.begin(), bytes.end());
        const auto inner = h->read_memory(pid, target.marker(), 3);
        nested.push_back(inner ? kx::client::client_error::kind::io_failed : inner.error().what);
        return true;
      });
  ASSERT_TRUE(done.has_value()) << kx::client::describe(done.error());
  EXPECT_EQ(replies, (std::vector<std::string>{"kxc", "target", "k"}));
  EXPECT_EQ(nested,
            std::vector<kx::client::client_error::kind>(3, kx::client::client_error::kind::busy));
  // Refused, not failed: the conversation goes on.
  const auto after = h->read_memory(pid, target.marker() + 4, 6);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::string(after->data.begin(), after->data.end()), "target");
}

TEST(KxcClient, AnExceptionFromACallbackEndsTheConversation) {
  target_options options;
  options.game_name = false;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  auto h = kx::client::helper::start(HELPER);
  ASSERT_TRUE(h.has_value());
  // All sent in one window; the throw leaves the replies after the first unread.
  const std::vector<kx::client::read_request> requests(8, {pid, target.marker(), 3});
  EXPECT_THROW(
      static_cast<void>(h->read_memory_pipelined(
          requests,
          [](std::size_t, const kx::client::read_outcome&, std::span<const std::uint8_t>) -> bool {
            throw std::runtime_error("host");
          })),
      std::runtime_error);
  // The next call would take an old reply for its own; it fails instead, and so does every one
  // after it.
  for (int i = 0; i < 2; ++i) {
    const auto next = h->read_memory(pid, target.marker() + 4, 6);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().what, kx::client::client_error::kind::io_failed);
  }
  EXPECT_FALSE(h->find_processes().has_value());
}

TEST(KxcClient, AStopEndsDeliveryEvenWhenEveryRequestWasSent) {
  target_options options;
  options.game_name = false;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));
  auto h = kx::client::helper::start(HELPER);
  ASSERT_TRUE(h.has_value());
  // All three fit in one window, so all are sent before the first reply is read.
  const std::vector<kx::client::read_request> requests = {
      {pid, target.marker(), 4}, {pid, target.marker() + 4, 4}, {pid, target.marker() + 8, 4}};
  for (const std::size_t stop_at : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(stop_at);
    std::vector<std::size_t> delivered;
    const auto plain = h->read_memory_pipelined(
        requests,
        [&](std::size_t index, const kx::client::read_outcome&, std::span<const std::uint8_t>) {
          delivered.push_back(index);
          return index != stop_at;
        });
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(delivered.size(), stop_at + 1);
    delivered.clear();
    const auto to_files = h->read_memory_pipelined_to_files(
        requests,
        [](std::size_t, const kx::client::read_outcome&) { return kx::client::file_sink{}; },
        [&](std::size_t index, const kx::client::read_outcome&, int) {
          delivered.push_back(index);
          return index != stop_at;
        });
    ASSERT_TRUE(to_files.has_value());
    EXPECT_EQ(delivered.size(), stop_at + 1);
  }
  // The replies after the stop were read and dropped: the stream is still in step.
  const auto after = h->read_memory(pid, target.marker() + 4, 6);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::string(after->data.begin(), after->data.end()), "target");
}

TEST(KxcClient, RepliesSplicedIntoFilesArriveWholeAndInStep) {
  target_options options;
  options.game_name = false;
  options.regions = 1;
  options.region_size = std::size_t{9} << 20;
  const kxc_target target(options);
  ASSERT_TRUE(target.ready());
  const region r = target.regions().at(0);
  const auto pid = static_cast<std::uint32_t>(std::stoul(target.pid()));

  struct sink_case {
    std::string name;
    int open_flags;  // -1: no file, the bytes are dropped
    bool in_order;   // the pieces in file order, else the second piece first
    int expected_error;
  };
  const sink_case cases[] = {
      {"plain file, spliced", O_WRONLY | O_CREAT | O_TRUNC, false, 0},
      // splice refuses files opened for appending, so the bytes are copied instead; such a file
      // is written at its end, so only pieces in file order land right.
      {"append-only file, copied", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, true, 0},
      {"read-only descriptor, write fails", O_RDONLY | O_CREAT, false, EBADF},
      {"no file", -1, false, 0},
  };
  for (const sink_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = kx::client::helper::start(HELPER);
    ASSERT_TRUE(h.has_value());
    const fs::path path = target.dir() / "spliced.bin";
    fs::remove(path);
    kx::base::unique_fd file(
        c.open_flags < 0 ? -1 : ::open(path.c_str(), c.open_flags | O_CLOEXEC, 0600));
    const int fd = file.get();
    // Three pieces of the region, then one that fails.
    const std::uint64_t first = c.in_order ? 0 : 4 << 20;
    const std::vector<kx::client::read_request> requests = {
        {pid, r.start + first, 4 << 20},
        {pid, r.start + (4 << 20) - first, 4 << 20},
        {pid, r.start + (8 << 20), 1 << 20},
        {pid, r.start - 4096, 16},
    };
    std::vector<std::pair<std::size_t, int>> written;
    std::optional<std::uint32_t> failure;
    const auto done = h->read_memory_pipelined_to_files(
        requests,
        [&](std::size_t index, const kx::client::read_outcome&) {
          return kx::client::file_sink{fd, requests[index].address - r.start};
        },
        [&](std::size_t index, const kx::client::read_outcome& outcome, int error) {
          if (!outcome.ok()) {
            failure = outcome.error_number;
          } else {
            written.emplace_back(outcome.count, error);
          }
          return index < requests.size();
        },
        2);
    ASSERT_TRUE(done.has_value()) << kx::client::describe(done.error());
    ASSERT_EQ(written.size(), 3U);
    EXPECT_EQ(written[0], std::make_pair(std::size_t{4 << 20}, c.expected_error));
    EXPECT_EQ(written[2], std::make_pair(std::size_t{1 << 20}, c.expected_error));
    EXPECT_EQ(failure, std::optional<std::uint32_t>(EFAULT));
    file.reset();
    if (c.expected_error == 0 && fd >= 0) {
      const std::string bytes = read_file(path);
      ASSERT_EQ(bytes.size(), r.size);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        wrong += static_cast<std::uint8_t>(bytes[i]) != pattern_byte(0, i) ? 1U : 0U;
      }
      EXPECT_EQ(wrong, 0U);
    }
    // Every byte of every reply was consumed: the next request gets its own reply.
    const auto after = h->read_memory(pid, target.marker(), 4);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(std::string(after->data.begin(), after->data.end()), "kxc-");
  }
}

}  // namespace
}  // namespace kx::tests
