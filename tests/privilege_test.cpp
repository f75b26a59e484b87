// A helper that holds CAP_SYS_PTRACE while running for a user who is not root serves only that
// user's processes. Run as root: the test starts the helper as an unprivileged user with the
// capability in its ambient set, as file capabilities would give it.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

std::vector<std::string> then(std::vector<std::string> first, const std::vector<std::string>& more) {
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

TEST_F(PrivilegeTest, OnlyTheUsersOwnProcessesAreServed) {
  target_process own(then(as_unprivileged(), {"/usr/bin/env", "WINEPREFIX=/home/u/pfx", target_copy_}));
  target_process other({"/usr/bin/env", "WINEPREFIX=/root/pfx", target_copy_});
  auto h = start_unprivileged_helper();
  ASSERT_TRUE(h.hello().ptrace_capable);

  // Another user's process: refused for every request that names it.
  const auto read_other = h.read_memory(other.wire_pid(), other.hex_field("small"), 16);
  ASSERT_TRUE(read_other.has_value());
  ASSERT_FALSE(read_other->ok());
  EXPECT_EQ(*read_other->error_number, static_cast<std::uint32_t>(EPERM));
  const auto regions_other = h.list_regions(other.wire_pid());
  ASSERT_TRUE(regions_other.has_value());
  ASSERT_FALSE(regions_other->ok());
  EXPECT_EQ(*regions_other->error_number, static_cast<std::uint32_t>(EPERM));
  const auto missing = h.read_memory(MISSING_PID, 0x1000, 16);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->error_number, std::optional<std::uint32_t>(EPERM));

  // The user's own process: served as usual.
  const auto read_own = h.read_memory(own.wire_pid(), own.hex_field("small"), 64);
  ASSERT_TRUE(read_own.has_value());
  ASSERT_TRUE(read_own->ok()) << "errno " << *read_own->error_number;
  ASSERT_EQ(read_own->data.size(), 64U);
  EXPECT_EQ(read_own->data[10], pattern_byte(10));
  const auto regions_own = h.list_regions(own.wire_pid());
  ASSERT_TRUE(regions_own.has_value());
  EXPECT_TRUE(regions_own->ok());
  EXPECT_FALSE(regions_own->regions.empty());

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
