// A helper that holds CAP_SYS_PTRACE while running for a user who is not root serves what the
// kernel lets that user read, and nothing more. Run as root: the test starts the helper as an
// unprivileged user with the capability in its ambient set, as file capabilities would give it,
// and starts targets as that user and as others.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
constexpr uid_t UNPRIVILEGED_UID = 65534;
// A group the unprivileged user is not in.
constexpr const char* OTHER_GROUP = "65533";
const std::string SETPRIV = "/usr/bin/setpriv";
const std::string UNSHARE = "/usr/bin/unshare";
const std::string WINEPREFIX = "/home/u/pfx";

// A command line that runs what follows it as the unprivileged user (in `group`), with `options`
// for setpriv.
std::vector<std::string> as_unprivileged(const std::vector<std::string>& options = {},
                                         const std::string& group = UNPRIVILEGED) {
  std::vector<std::string> argv = {SETPRIV, std::string("--reuid=") + UNPRIVILEGED,
                                   "--regid=" + group, "--clear-groups"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.emplace_back("--");
  return argv;
}

const std::vector<std::string> WITH_CAPABILITY = {"--inh-caps=+sys_ptrace",
                                                  "--ambient-caps=+sys_ptrace"};

std::vector<std::string> then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// A field of /proc/{pid}/status as its text, such as "Seccomp"; empty if absent.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":\t", 0) == 0) {
      return line.substr(key.size() + 2);
    }
  }
  return "";
}

class PrivilegeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !has_ptrace_capability() || ::access(SETPRIV.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "needs root with CAP_SYS_PTRACE and setpriv";
    }
    // Copies that the unprivileged user can reach, wherever the build tree lives.
    scratch_.emplace("kx-privilege", 0755);
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path();
    helper_copy_ = copy_in(HELPER_PATH, "kx_linux_compat");
    target_copy_ = copy_in(KX_MEMORY_TARGET_PATH, "kx_memory_target");
    game_copy_ = copy_in(KX_GAME_TARGET_PATH, "kx_game_target");
  }

  std::string copy_in(const std::string& from, const std::string& name) const {
    const std::string to = (dir_ / name).string();
    fs::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }

  // A log file that every user can open, for a target to hold.
  std::string make_log(const std::string& name) const {
    const std::string path = (dir_ / (name + "EE.log")).string();
    std::ofstream(path).put('x');
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // The memory target with WINEPREFIX set, holding `log`, started through `wrapper` (which may be
  // empty) and with `options` after its own.
  target_process start_target(const std::vector<std::string>& wrapper, const std::string& log,
                              const std::vector<std::string>& options = {}) const {
    return target_process(
        then(then(wrapper, {"/usr/bin/env", "WINEPREFIX=" + WINEPREFIX, target_copy_, "hold", log}),
             options));
  }

  client::helper start_helper_as(std::vector<std::string> wrapper) const {
    client::spawn_options options;
    options.wrapper = std::move(wrapper);
    auto started = client::helper::start(helper_copy_, with_stderr(options));
    if (!started) {
      ADD_FAILURE() << client::describe(started.error());
      std::abort();
    }
    return std::move(*started);
  }
  client::helper start_restricted_helper() const {
    return start_helper_as(as_unprivileged(WITH_CAPABILITY));
  }

  std::optional<temp_dir> scratch_;  // made only when the test can run
  fs::path dir_;
  std::string helper_copy_;
  std::string target_copy_;
  std::string game_copy_;
};

// What every request that names a process says of it.
struct inspection {
  std::optional<std::uint32_t> read_error;  // nullopt: the read succeeded
  bool read_pattern = false;                // and gave the target's pattern
  std::optional<std::uint32_t> regions_error;
  bool small_region_listed = false;  // a listed region holds the pattern pages
  std::optional<std::string> prefix;
  std::optional<std::string> log;
};

inspection inspect(client::helper& h, std::uint32_t pid, std::uint64_t small,
                   std::uint64_t small_size) {
  inspection seen;
  const auto read = h.read_memory(pid, small, 64);
  EXPECT_TRUE(read.has_value());
  if (read) {
    seen.read_error = read->error_number;
    seen.read_pattern = read->ok() && read->data.size() == 64 && read->data[10] == pattern_byte(10);
  }
  const auto regions = h.list_regions(pid);
  EXPECT_TRUE(regions.has_value());
  if (regions) {
    seen.regions_error = regions->error_number;
    // The kernel may merge the pattern pages with a neighbouring mapping.
    seen.small_region_listed = std::any_of(
        regions->regions.begin(), regions->regions.end(),
        [&](const auto& r) { return small >= r.start && small + small_size <= r.start + r.size; });
  }
  const auto prefix = h.get_wine_prefix(pid);
  EXPECT_TRUE(prefix.has_value());
  seen.prefix = prefix ? *prefix : std::nullopt;
  const auto log = h.find_log_file(pid);
  EXPECT_TRUE(log.has_value());
  seen.log = log ? *log : std::nullopt;
  return seen;
}

void expect_served(const inspection& seen, const std::string& log) {
  EXPECT_EQ(seen.read_error, std::nullopt);
  EXPECT_TRUE(seen.read_pattern);
  EXPECT_EQ(seen.regions_error, std::nullopt);
  EXPECT_TRUE(seen.small_region_listed);
  EXPECT_EQ(seen.prefix, std::optional<std::string>(WINEPREFIX));
  EXPECT_EQ(seen.log, std::optional<std::string>(log));
}

// As the kernel refuses the plain user: process_vm_readv says EPERM, the open of the memory map
// EACCES, and the environment and descriptors cannot be read.
void expect_refused(const inspection& seen) {
  EXPECT_EQ(seen.read_error, std::optional<std::uint32_t>(EPERM));
  EXPECT_EQ(seen.regions_error, std::optional<std::uint32_t>(EACCES));
  EXPECT_EQ(seen.prefix, std::nullopt);
  EXPECT_EQ(seen.log, std::nullopt);
}

TEST_F(PrivilegeTest, TheUsersReadableProcessesAreServedOnEveryRequest) {
  struct test_case {
    const char* name;
    std::vector<std::string> options;
  };
  const test_case cases[] = {
      {"an ordinary process", {}},
      {"a process whose name is not UTF-8", {"comm-not-utf8"}},
  };
  auto h = start_restricted_helper();
  ASSERT_TRUE(h.hello().ptrace_capable);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = make_log("own");
    const target_process own = start_target(as_unprivileged(), log, c.options);
    ASSERT_TRUE(own.ready());
    expect_served(
        inspect(h, own.wire_pid(), own.hex_field("small"), own.number_field("small_size")), log);
  }
  expect_nothing_more(h);
}

TEST_F(PrivilegeTest, WhatTheKernelRefusesTheUserIsRefused) {
  struct test_case {
    const char* name;
    std::vector<std::string> wrapper;  // how the target is started; empty: as root
    std::vector<std::string> options;  // the target's own
    bool by_thread = false;            // asked for by the id of its switched thread
  };
  const test_case cases[] = {
      {"another user's process", {}, {}},
      {"the user's own process, made undumpable", as_unprivileged(), {"undumpable"}},
      {"the user's uids in another group", as_unprivileged({}, OTHER_GROUP), {}},
      {"the user's uids with a setgid program's saved gid",
       {},
       {"dropgroup", UNPRIVILEGED, "user", UNPRIVILEGED}},
      {"the user's uid with saved uid 0", {}, {"setresuid", UNPRIVILEGED}},
      {"a root process, by its thread with the user's uids",
       {},
       {"thread-user", UNPRIVILEGED},
       true},
  };
  auto h = start_restricted_helper();
  ASSERT_TRUE(h.hello().ptrace_capable);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const target_process target = start_target(c.wrapper, make_log("target"), c.options);
    ASSERT_TRUE(target.ready());
    const auto pid =
        c.by_thread ? static_cast<std::uint32_t>(target.number_field("thread")) : target.wire_pid();
    expect_refused(inspect(h, pid, target.hex_field("small"), target.number_field("small_size")));
  }
  expect_nothing_more(h);
}

TEST_F(PrivilegeTest, MissingProcessesGetTheKernelsErrors) {
  auto h = start_restricted_helper();
  for (const std::uint32_t pid : {MISSING_PID, std::uint32_t{0}, std::uint32_t{0x80000000}}) {
    SCOPED_TRACE(pid);
    const inspection seen = inspect(h, pid, 0x1000, 16);
    EXPECT_EQ(seen.read_error, std::optional<std::uint32_t>(ESRCH));
    EXPECT_EQ(seen.regions_error, std::optional<std::uint32_t>(ENOENT));
    EXPECT_EQ(seen.prefix, std::nullopt);
    EXPECT_EQ(seen.log, std::nullopt);
  }
  expect_nothing_more(h);
}

TEST_F(PrivilegeTest, FindProcessesListsOnlyWhatTheUserMaySee) {
  if (::access(UNSHARE.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "needs unshare";
  }
  const std::string game_name = "Z:\\games\\soulframe.x64.exe";
  const target_process own(then(as_unprivileged(), {game_copy_, game_name}));
  const target_process roots({game_copy_, game_name});
  ASSERT_TRUE(own.ready() && roots.ready());
  // A /proc of its own in a mount namespace of its own, where other users' processes are
  // invisible to the user.
  const std::vector<std::string> private_proc = {
      UNSHARE,
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount -t proc -o hidepid=invisible proc /proc && exec \"$0\" \"$@\""};
#ifdef KX_SANITIZE
  // The leak checker inspects the helper through /proc from a process of its own, which this
  // /proc hides from it.
  const std::string sanitizer_options =
      ::getenv("ASAN_OPTIONS") != nullptr ? ::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (sanitizer_options + ":detect_leaks=0").c_str(), 1);
#endif
  auto h = start_helper_as(then(private_proc, as_unprivileged(WITH_CAPABILITY)));
#ifdef KX_SANITIZE
  ::setenv("ASAN_OPTIONS", sanitizer_options.c_str(), 1);
#endif
  ASSERT_TRUE(h.hello().ptrace_capable);

  const auto scan = h.find_processes();
  ASSERT_TRUE(scan.has_value()) << client::describe(scan.error());
  EXPECT_GE(scan->scanned_count, 2U);  // the helper and the user's game at least
  EXPECT_FALSE(std::count(scan->pids.begin(), scan->pids.end(), roots.wire_pid()));
  // Game processes of the same user elsewhere on this machine could fill the list.
  if (scan->pids.size() < 16) {
    EXPECT_TRUE(std::count(scan->pids.begin(), scan->pids.end(), own.wire_pid()));
  }
  for (const std::uint32_t pid : scan->pids) {
    const std::string uids = status_field(static_cast<pid_t>(pid), "Uid");
    if (!uids.empty()) {  // empty: it has ended since
      EXPECT_EQ(uids.substr(0, uids.find('\t')), std::to_string(UNPRIVILEGED_UID)) << pid;
    }
  }
  expect_nothing_more(h);
}

TEST_F(PrivilegeTest, EveryModeRunsConfined) {
#ifdef KX_SANITIZE
  const std::string filter = "0";  // the sanitizer builds leave the filter off
#else
  const std::string filter = "2";
#endif
  struct test_case {
    const char* name;
    std::vector<std::string> wrapper;
    bool restricted;
  };
  const test_case cases[] = {
      {"root", {}, false},
      {"a user without the capability", as_unprivileged(), false},
      {"a user with the capability", as_unprivileged(WITH_CAPABILITY), true},
  };
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = start_helper_as(c.wrapper);
    // A reply means start-up is over, the confinement included.
    ASSERT_TRUE(h.get_wine_prefix(MISSING_PID).has_value());
    EXPECT_EQ(status_field(h.pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(h.pid(), "Seccomp"), filter);
    if (c.restricted) {
      // CAP_SYS_PTRACE permitted only, and nothing else at all.
      EXPECT_EQ(status_field(h.pid(), "CapEff"), "0000000000000000");
      EXPECT_EQ(status_field(h.pid(), "CapPrm"), "0000000000080000");
      EXPECT_EQ(status_field(h.pid(), "CapInh"), "0000000000000000");
      EXPECT_EQ(status_field(h.pid(), "CapAmb"), "0000000000000000");
    }
    expect_nothing_more(h);
  }
}

TEST_F(PrivilegeTest, WithoutTheCapabilityNothingChanges) {
  // The kernel decides alone: the user's own process is readable, another user's is not.
  target_process own(then(as_unprivileged(), {target_copy_}));
  target_process other({target_copy_});
  auto h = start_helper_as(as_unprivileged());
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
