// The helper's life from start to exit, seen from the host's side of the pipes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace kx::tests {
namespace {

using bytes = std::vector<std::uint8_t>;

void expect_clean_exit(client::helper& h) {
  const client::exit_status status = h.wait();
  EXPECT_TRUE(status.exited) << "signal " << status.signal;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(h.take_stderr(), "");
}

TEST(Startup, HelloIsExactAndEmptyInputEndsCleanly) {
  auto h = start_helper(with_stderr());
  EXPECT_EQ(h.hello().version, 2);
  EXPECT_EQ(h.hello().ptrace_capable, has_ptrace_capability());
  h.close_input();
  const auto rest = h.read_until_closed();
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(rest->empty());
  expect_clean_exit(h);
}

TEST(Startup, HelloBytesOnTheWire) {
  raw_child c = raw_child::start(true, true);
  c.close_input();
  const std::string out = c.output();
  const std::string expected = {'K', 'X', 'C', '1', 2, has_ptrace_capability() ? '\1' : '\0'};
  EXPECT_EQ(out, expected);
  const client::exit_status status = c.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(c.errors(), "");
}

TEST(Startup, WithoutThePtraceCapabilityTheFlagIsZero) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not installed";
  }
  // Dropped from the bounding set, the capability cannot be in the helper's effective set.
  client::spawn_options options;
  options.wrapper = {"setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace", "--"};
  auto h = start_helper(with_stderr(options));
  EXPECT_FALSE(h.hello().ptrace_capable);
  expect_clean_exit(h);
}

TEST(Startup, UnknownOpcodeEndsTheConversationSilently) {
  for (const std::uint8_t opcode : {std::uint8_t{5}, std::uint8_t{255}}) {
    SCOPED_TRACE(int{opcode});
    auto h = start_helper(with_stderr());
    // Bytes after the opcode would be a valid request; they are never looked at.
    ASSERT_TRUE(h.send_raw(bytes{opcode, 1, 1, 1}).has_value());
    const auto rest = h.read_until_closed();
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    expect_clean_exit(h);
  }
}

TEST(Startup, CutShortArgumentBlockGetsNoReply) {
  const std::vector<bytes> requests = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // ReadMemory with 10 of its 16 bytes
      {2, 1, 0, 0},                        // ListRegions with 3 of 5
      {3, 1},                              // GetWinePrefix with 1 of 4
      {4},                                 // FindLogFile with none
  };
  for (const bytes& request : requests) {
    SCOPED_TRACE(int{request[0]});
    auto h = start_helper(with_stderr());
    ASSERT_TRUE(h.send_raw(request).has_value());
    h.close_input();
    const auto rest = h.read_until_closed();
    ASSERT_TRUE(rest.has_value());
    EXPECT_TRUE(rest->empty());
    expect_clean_exit(h);
  }
}

TEST(Startup, ClosedStandardInputIsReplacedByDevNull) {
  raw_child c = raw_child::start(false, true);
  const std::string out = c.output();
  EXPECT_EQ(out.substr(0, 5), std::string("KXC1\2"));
  EXPECT_EQ(out.size(), 6U);
  const client::exit_status status = c.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(c.errors(), "");
}

TEST(Startup, ClosedStandardOutputIsReplacedByDevNull) {
  raw_child c = raw_child::start(true, false);
  // Until the exec the child still holds the test's own descriptor 1, so wait for the helper's.
  const std::string link = "/proc/" + std::to_string(c.pid()) + "/fd/1";
  std::string target;
  for (int i = 0; i < 200 && target != "/dev/null"; ++i) {
    std::error_code ec;
    target = std::filesystem::read_symlink(link, ec).string();
    ::usleep(5000);
  }
  EXPECT_EQ(target, "/dev/null");
  // A request whose reply goes to /dev/null; the helper keeps serving until input ends.
  const std::uint8_t request[] = {3, 1, 0, 0, 0};
  ASSERT_EQ(::write(c.to_child(), request, sizeof request), 5);
  const client::exit_status status = c.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(c.errors(), "");
}

TEST(Startup, ReplyPipeClosedByTheHostIsAnOrderlyEnd) {
  raw_child c = raw_child::start(true, true);
  char hello[6];
  ASSERT_EQ(::read(c.from_child(), hello, sizeof hello), 6);
  c.close_output();
  // Enough requests that the helper must write a reply whichever handlers it has.
  const std::uint8_t request[] = {3, 1, 0, 0, 0, 3, 1, 0, 0, 0};
  ASSERT_EQ(::write(c.to_child(), request, sizeof request), 10);
  const client::exit_status status = c.wait();
  EXPECT_TRUE(status.exited) << "killed by signal " << status.signal;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(c.errors(), "");
}

TEST(Startup, ExhaustedMemoryIsReportedAndAborts) {
#if defined(KX_SANITIZE)
  GTEST_SKIP() << "sanitizers reserve far more address space than any limit here allows";
#else
  // Measure the helper's address space once the transfer buffer is in, then allow 2 MiB less:
  // enough to reach the Hello, too little for the 4 MiB buffer that comes after it.
  long idle_kib = 0;
  {
    auto probe = start_helper();
    wait_until_sleeping(probe.pid());
    const auto size = status_kib(probe.pid(), "VmSize");
    ASSERT_TRUE(size.has_value());
    idle_kib = *size;
  }
  client::spawn_options options;
  options.address_space_limit = static_cast<rlim_t>(idle_kib - 2048) * 1024;
  auto h = start_helper(with_stderr(options));
  const client::exit_status status = h.wait();
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.signal, SIGABRT);
  EXPECT_EQ(h.take_stderr(), "memory allocation of 4194304 bytes failed\n");
#endif
}

}  // namespace
}  // namespace kx::tests
