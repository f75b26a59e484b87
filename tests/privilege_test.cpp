// A helper that holds CAP_SYS_PTRACE while running for a user who is not root serves only that
// user's processes. Run as root: the test starts the helper as an unprivileged user with the
// capability in its ambient set, as file capabilities would give it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/pattern.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNPRIVILEGED = "65534";
const std::string SETPRIV = "/usr/bin/setpriv";

// A command line that runs what follows it as the unprivileged user, with `options` for setpriv.
std::vector<std::string> as_unprivileged(const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {SETPRIV, std::string("--reuid=") + UNPRIVILEGED,
                                   std::string("--regid=") + UNPRIVILEGED, "--clear-groups"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back("--");
  return argv;
}

std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !has_ptrace_capability() || ::access(SETPRIV.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "needs root with CAP_SYS_PTRACE and setpriv";
    }
    // Copies that the unprivileged user can reach, wherever the build tree lives.
    std::string pattern = (fs::temp_directory_path() / "kx-privilege-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    helper_copy_ = (dir_ / "kx_linux_compat").string();
    target_copy_ = (dir_ / "kx_memory_target").string();
    fs::copy_file(HELPER_PATH, helper_copy_);
    fs::copy_file(KX_MEMORY_TARGET_PATH, target_copy_);
    ::chmod(helper_copy_.c_str(), 0755);
    ::chmod(target_copy_.c_str(), 0755);
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  client::helper start_unprivileged_helper() const {
    client::spawn_options options;
    options.wrapper = as_unprivileged({"--inh-caps=+sys_ptrace", "--ambient-caps=+sys_ptrace"});
    auto started = client::helper::start(helper_copy_, with_stderr(options));
    if (!started) {
      ADD_FAILURE() << client::describe(started.error());
      std::abort();
    }
    return std::move(*started);
  }

  fs::path dir_;
  std::string helper_copy_;
  std::string target_copy_;
};

// Every request that names a process, and what each says of it.
struct inspection {
  std::optional<std::uint32_t> read_error;  // nullopt: the read succeeded
  std::optional<std::uint32_t> regions_error;
  std::optional<std::string> prefix;
  std::optional<std::string> log;
};

inspection inspect(client::helper& h, const target_process& target) {
  inspection seen;
  const auto read = h.read_memory(target.wire_pid(), target.hex_field("small"), 64);
  EXPECT_TRUE(read.has_value());
  if (read && read->ok()) {
    EXPECT_EQ(read->data.size(), 64U);
    EXPECT_EQ(read->data[10], pattern_byte(10));
  }
  seen.read_error = read ? read->error_number : std::nullopt;
  const auto regions = h.list_regions(target.wire_pid());
  EXPECT_TRUE(regions.has_value());
  seen.regions_error = regions ? regions->error_number : std::nullopt;
  const auto prefix = h.get_wine_prefix(target.wire_pid());
  EXPECT_TRUE(prefix.has_value());
  seen.prefix = prefix ? *prefix : std::nullopt;
  const auto log = h.find_log_file(target.wire_pid());
  EXPECT_TRUE(log.has_value());
  seen.log = log ? *log : std::nullopt;
  return seen;
}

void expect_refused(const inspection& seen) {
  EXPECT_EQ(seen.read_error, std::optional<std::uint32_t>(EPERM));
  EXPECT_EQ(seen.regions_error, std::optional<std::uint32_t>(EPERM));
  EXPECT_EQ(seen.prefix, std::nullopt);
  EXPECT_EQ(seen.log, std::nullopt);
}

TEST_F(PrivilegeTest, OnlyTheUsersOwnProcessesAreServed) {
  const std::string own_log = (dir_ / "ownEE.log").string();
  const std::string daemon_log = (dir_ / "daemonEE.log").string();
  const std::string other_log = (dir_ / "otherEE.log").string();
  for (const std::string& log : {own_log, daemon_log, other_log}) {
    std::ofstream(log).put('x');
    ::chmod(log.c_str(), 0644);
  }
  target_process own(then(as_unprivileged(), {"/usr/bin/env", "WINEPREFIX=/home/u/pfx",
                                              target_copy_, "hold", own_log}));
  // Runs as the user but keeps saved uid 0: the kernel would let a helper holding the capability
  // read it, and its /proc files belong to the user.
  target_process daemon({"/usr/bin/env", "WINEPREFIX=/srv/pfx", target_copy_, "hold", daemon_log,
                         "setresuid", UNPRIVILEGED});
  target_process other({"/usr/bin/env", "WINEPREFIX=/root/pfx", target_copy_, "hold", other_log});
  auto h = start_unprivileged_helper();
  ASSERT_TRUE(h.hello().ptrace_capable);

  {
    SCOPED_TRACE("another user's process");
    expect_refused(inspect(h, other));
  }
  {
    SCOPED_TRACE("the user's uid with saved uid 0");
    expect_refused(inspect(h, daemon));
  }
  {
    SCOPED_TRACE("no such process");
    const auto missing = h.read_memory(MISSING_PID, 0x1000, 16);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->error_number, std::optional<std::uint32_t>(EPERM));
  }
  {
    SCOPED_TRACE("the user's own process");
    const inspection seen = inspect(h, own);
    EXPECT_EQ(seen.read_error, std::nullopt);
    EXPECT_EQ(seen.regions_error, std::nullopt);
    EXPECT_EQ(seen.prefix, std::optional<std::string>("/home/u/pfx"));
    EXPECT_EQ(seen.log, std::optional<std::string>(own_log));
  }

  h.close_input();
  const client::exit_status status = h.wait();
  EXPECT_TRUE(status.exited && status.code == 0);
  EXPECT_EQ(h.take_stderr(), "");
}

TEST_F(PrivilegeTest, WithoutTheCapabilityNothingChanges) {
  // The kernel decides alone: the user's own process is readable, another user's is not.
  target_process own(then(as_unprivileged(), {target_copy_}));
  target_process other({target_copy_});
  client::spawn_options options;
  options.wrapper = as_unprivileged();
  auto started = client::helper::start(helper_copy_, with_stderr(options));
  ASSERT_TRUE(started.has_value()) << client::describe(started.error());
  client::helper& h = *started;
  ASSERT_FALSE(h.hello().ptrace_capable);
  const auto read_own = h.read_memory(own.wire_pid(), own.hex_field("small"), 16);
  ASSERT_TRUE(read_own.has_value());
  EXPECT_TRUE(read_own->ok());
  const auto read_other = h.read_memory(other.wire_pid(), other.hex_field("small"), 16);
  ASSERT_TRUE(read_other.has_value());
  EXPECT_EQ(read_other->error_number, std::optional<std::uint32_t>(EPERM));
}

}  // namespace
}  // namespace kx::tests
