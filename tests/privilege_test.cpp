// A helper that holds CAP_SYS_PTRACE while running for a user who is not root serves what the
// kernel lets that user read, and nothing more. Run as root: the test starts the helper as an
// unprivileged user with the capability in its ambient set, as file capabilities would give it,
// and starts targets as that user and as others.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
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
constexpr gid_t OTHER_GID = 65533;
const std::string SETPRIV = "/usr/bin/setpriv";
const std::string SETCAP = "/usr/sbin/setcap";
const std::string PRLIMIT = "/usr/bin/prlimit";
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

  // The helper installed as the README describes, owned by root: with the file capability, or
  // set-user-ID root. Empty when the machine cannot (no setcap).
  std::string install_with_file_capability() const {
    const std::string path = copy_in(HELPER_PATH, "kx_linux_compat_file_capability");
    const std::string command = SETCAP + " cap_sys_ptrace+ep " + path;
    return ::access(SETCAP.c_str(), X_OK) == 0 && std::system(command.c_str()) == 0 ? path : "";
  }
  // The image switcher's command line, with its two copies: an ordinary one and one set-group-ID to
  // a group the user is not in. Empty if the copy cannot be made so.
  std::vector<std::string> install_image_switcher(const std::string& work) const {
    const std::string ordinary = copy_in(KX_IMAGE_SWITCHER_PATH, "kx_switch_ordinary");
    const std::string privileged = copy_in(KX_IMAGE_SWITCHER_PATH, "kx_switch_privileged");
    if (::chown(privileged.c_str(), 0, OTHER_GID) != 0 || ::chmod(privileged.c_str(), 02755) != 0) {
      return {};
    }
    return {ordinary, ordinary, privileged, work};
  }
  std::string install_set_user_id_root() const {
    const std::string path = copy_in(HELPER_PATH, "kx_linux_compat_set_user_id");
    return ::chmod(path.c_str(), 04755) == 0 ? path : "";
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
    return start_helper_at(helper_copy_, std::move(wrapper));
  }
  client::helper start_helper_at(const std::string& path, std::vector<std::string> wrapper) const {
    client::spawn_options options;
    options.wrapper = std::move(wrapper);
    auto started = client::helper::start(path, with_stderr(options));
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

TEST_F(PrivilegeTest, NoCallerCanSwitchTheRestrictedModeOff) {
  // Each start spoils what the status file says of the helper (its name is the link's, and the
  // kernel shows a name that is not UTF-8 as it is), or leaves it no descriptor to read it with.
  const std::string not_utf8 = (dir_ / "\xFF").string();
  const std::string cut_inside_a_character = (dir_ / "kx_helper_abcd\xC3\xA9_ok").string();
  struct start_case {
    const char* name;
    std::string link;                // empty: the installed path itself
    std::vector<std::string> limit;  // put before the helper, as the user
    bool serves_own = true;          // whether it can still serve the user's own process
  };
  const start_case starts[] = {
      {"through a link named 0xFF", not_utf8, {}},
      {"through a link whose name the kernel cuts inside a character", cut_inside_a_character, {}},
#ifndef KX_SANITIZE
      // The sanitizers' runtime needs descriptors of its own before the helper's code runs.
      {"with RLIMIT_NOFILE 3", "", {PRLIMIT, "--nofile=3:3", "--"}, false},
#endif
  };
  const std::string file_capability = install_with_file_capability();
  const std::string set_user_id = install_set_user_id_root();
  ASSERT_FALSE(set_user_id.empty());
  if (file_capability.empty()) {
    GTEST_SKIP() << "needs setcap";
  }
  const std::string log = make_log("root");
  const target_process roots = start_target({}, log);
  const target_process own = start_target(as_unprivileged(), make_log("own"));
  ASSERT_TRUE(roots.ready() && own.ready());
  for (const std::string& installed : {file_capability, set_user_id}) {
    for (const start_case& c : starts) {
      SCOPED_TRACE(installed + " " + c.name);
      if (!c.link.empty()) {
        std::filesystem::remove(c.link);
        std::filesystem::create_symlink(installed, c.link);
      }
      auto h =
          start_helper_at(c.link.empty() ? installed : c.link, then(as_unprivileged(), c.limit));
      const auto other = h.read_memory(roots.wire_pid(), roots.hex_field("small"), 64);
      ASSERT_TRUE(other.has_value());
      EXPECT_FALSE(other->ok()) << "read root's memory";
      const auto regions = h.list_regions(roots.wire_pid());
      ASSERT_TRUE(regions.has_value());
      EXPECT_TRUE(regions->error_number.has_value());
      const auto prefix = h.get_wine_prefix(roots.wire_pid());
      ASSERT_TRUE(prefix.has_value());
      EXPECT_EQ(*prefix, std::nullopt);
      if (c.serves_own) {
        const auto mine = h.read_memory(own.wire_pid(), own.hex_field("small"), 64);
        ASSERT_TRUE(mine.has_value());
        EXPECT_TRUE(mine->ok() && mine->data[10] == pattern_byte(10));
      }
      // Idle in the restricted mode: the user's ids, the capability permitted only.
      EXPECT_EQ(status_field(h.pid(), "CapEff"), "0000000000000000");
      EXPECT_EQ(status_field(h.pid(), "CapPrm"), "0000000000080000");
      EXPECT_EQ(status_field(h.pid(), "Uid"), "65534\t65534\t65534\t65534");
      expect_nothing_more(h);
    }
  }
}

TEST_F(PrivilegeTest, RestrictedReadsAnswerAsProcessVmReadvDoes) {
  const target_process own = start_target(as_unprivileged(), make_log("own"));
  ASSERT_TRUE(own.ready());
  const std::uint64_t small = own.hex_field("small");
  const std::uint64_t large = own.hex_field("large");
  const std::uint64_t guarded = own.hex_field("guarded");
  constexpr std::uint64_t PAGE = 4096;
  struct test_case {
    const char* name;
    std::uint32_t pid;
    std::uint64_t address;
    std::uint32_t length;
  };
  const std::uint32_t pid = own.wire_pid();
  const test_case cases[] = {
      {"a readable range", pid, small, 2 * PAGE},
      {"into an unmapped page", pid, small + PAGE + 100, 2 * PAGE},
      {"an unmapped start", pid, small + 2 * PAGE, 8},
      {"into an inaccessible page", pid, guarded + 100, 2 * PAGE},
      {"an inaccessible start", pid, guarded + PAGE, 16},
      {"nothing asked", pid, small + 2 * PAGE, 0},
      {"more than one reply holds", pid, large, 5 * 1024 * 1024},
      {"address 0", pid, 0, 16},
      {"kernel space", pid, 0xFFFFFFFF81000000, 16},
      {"a range that wraps around", pid, 0xFFFFFFFFFFFFFFF0, 64},
      {"the top of user space", pid, (std::uint64_t{1} << 47) - 8, 64},
      {"no such process", MISSING_PID, small, 8},
      {"no such process, nothing asked", MISSING_PID, small, 0},
      {"a pid beyond the kernel's", 0x80000000, small, 8},
  };
  auto restricted = start_restricted_helper();
  auto root = start_helper_as({});
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = root.read_memory(c.pid, c.address, c.length);
    const auto seen = restricted.read_memory(c.pid, c.address, c.length);
    ASSERT_TRUE(expected.has_value() && seen.has_value());
    EXPECT_EQ(seen->error_number, expected->error_number);
    EXPECT_TRUE(seen->data == expected->data);
  }
  expect_nothing_more(restricted);
  expect_nothing_more(root);
}

// A target of the user's keeps executing a set-group-ID program, which maps its secret at a fixed
// address, and an ordinary one that maps other bytes there, while the helper reads that address
// and is stopped and continued at random, as the user may do to it.
TEST_F(PrivilegeTest, AReadNeverReturnsTheImageOfAPrivilegedProgram) {
  const std::vector<std::string> switcher = install_image_switcher("300");
  ASSERT_FALSE(switcher.empty());
  target_process target(then(as_unprivileged(), switcher));
  ASSERT_TRUE(target.ready());
  const std::uint64_t page = target.hex_field("page");

  auto h = start_restricted_helper();
  std::atomic<bool> done = false;
  std::thread stopper([&] {
    // Short runs between long stops: a request's system calls then fall into different phases of
    // the target's cycle, as a user who stops the helper at will can arrange.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> run_us(0, 30);
    std::uniform_int_distribution<int> stop_us(100, 1500);
    while (!done) {
      const auto until_stop =
          std::chrono::steady_clock::now() + std::chrono::microseconds(run_us(random));
      while (std::chrono::steady_clock::now() < until_stop) {
      }
      ::kill(h.pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::microseconds(stop_us(random)));
      ::kill(h.pid(), SIGCONT);
    }
  });
  int leaks = 0;
  int ordinary_reads = 0;
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    const auto read = h.read_memory(target.wire_pid(), page, 64);
    if (!read) {
      break;
    }
    if (!read->ok()) {
      ++refused;
    } else if (std::count(read->data.begin(), read->data.end(), 'S') > 0) {
      ++leaks;
    } else if (!read->data.empty() && read->data[0] == 'o') {
      ++ordinary_reads;
    }
  }
  done = true;
  stopper.join();
  ::kill(h.pid(), SIGCONT);
  ::kill(target.pid(), SIGKILL);
  RecordProperty("ordinary_reads", ordinary_reads);
  RecordProperty("refused", refused);
  EXPECT_EQ(leaks, 0) << "of " << ordinary_reads + refused + leaks << " reads";
  // The test says nothing unless the ordinary image was read too.
  EXPECT_GT(ordinary_reads, 0);
  EXPECT_GT(refused, 0);
}

// The image switcher in its stepped form: one byte to its input moves it to the next image, and
// it answers with the fill byte of that image once the image's page is mapped.
class stepped_switcher {
 public:
  stepped_switcher(const std::vector<std::string>& argv) {
    client::child_options options;
    options.argv = argv;
    options.in = client::stdio_setup::pipe();
    options.out = client::stdio_setup::pipe();
    auto started = client::child_process::start(options);
    if (started) {
      child_.emplace(*std::move(started));
      state_ = wait_for_image();
    }
  }
  ~stepped_switcher() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
    }
  }
  std::uint32_t wire_pid() const { return static_cast<std::uint32_t>(child_->pid()); }
  // The fill byte of the image it runs: 'o' ordinary, 'S' privileged; 0 when it failed.
  char state() const { return state_; }
  // Executes the next image and waits until it has mapped its page.
  void advance() {
    const char go = 'g';
    state_ = ::write(child_->input().get(), &go, 1) == 1 ? wait_for_image() : 0;
  }

 private:
  char wait_for_image() {
    char fill = 0;
    return ::read(child_->output().get(), &fill, 1) == 1 ? fill : 0;
  }
  std::optional<client::child_process> child_;
  char state_ = 0;
};

// Runs the helper one system call at a time from a thread of its own (ptrace binds the helper to
// the thread that attached), and calls `at_call(k)` before the k-th system call that the helper
// makes for a request, counted from 0 after the read that brought the request in, up to the
// write of its reply.
class system_call_stepper {
 public:
  system_call_stepper(pid_t pid, std::function<void(int)> at_call)
      : pid_(pid), at_call_(std::move(at_call)), thread_([this] { run(); }) {}
  ~system_call_stepper() {
    done_ = true;
    // A signal brings the helper, asleep in its read, to a stop where the thread can let go.
    ::kill(pid_, SIGCONT);
    thread_.join();
  }
  bool attached() const { return attached_; }
  // The system call numbers of the last request served.
  std::vector<long> last_calls() {
    std::lock_guard lock(mutex_);
    return last_calls_;
  }

 private:
  void run() {
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) != 0) {
      attached_ready_.set_value(false);
      return;
    }
    int status = 0;
    ::waitpid(pid_, &status, __WALL);
    attached_ = true;
    attached_ready_.set_value(true);
    bool in_request = false;
    std::vector<long> calls;
    int deliver = 0;
    for (;;) {
      if (done_) {
        ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        return;
      }
      if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0 ||
          ::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) {
        return;
      }
      deliver = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        // A signal for the helper, or the stop of a SEIZE'd process: pass on real signals only.
        const int signal = WSTOPSIG(status);
        deliver = (status >> 16) == 0 && signal != SIGCONT && signal != SIGTRAP ? signal : 0;
        continue;
      }
      __ptrace_syscall_info info = {};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
        return;
      }
      if (info.op == PTRACE_SYSCALL_INFO_EXIT && !in_request && last_nr_ == SYS_read &&
          info.exit.rval > 0) {
        in_request = true;
        calls.clear();
      } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        last_nr_ = static_cast<long>(info.entry.nr);
        if (in_request) {
          if (last_nr_ == SYS_writev || last_nr_ == SYS_write) {
            in_request = false;
            std::lock_guard lock(mutex_);
            last_calls_ = calls;
          } else {
            at_call_(static_cast<int>(calls.size()));
            calls.push_back(last_nr_);
          }
        }
      }
    }
  }

  pid_t pid_;
  std::function<void(int)> at_call_;
  std::atomic<bool> done_ = false;
  std::atomic<bool> attached_ = false;
  long last_nr_ = -1;
  std::mutex mutex_;
  std::vector<long> last_calls_;

 public:
  std::promise<bool> attached_ready_;

 private:
  std::thread thread_;
};

// Every way a target can switch to a privileged image and back between the helper's system calls
// for one read: before call i it executes the set-group-ID program, and before call j (if any) it
// drops the group and executes the ordinary program again. No reply may hold the secret.
TEST_F(PrivilegeTest, NoPointOfAReadLetsAPrivilegedImageThrough) {
  const std::vector<std::string> switcher = install_image_switcher("step");
  ASSERT_FALSE(switcher.empty());
  stepped_switcher target(then(as_unprivileged(), switcher));
  ASSERT_EQ(target.state(), 'o');
  constexpr std::uint64_t PAGE = 0x5a5a00000000;

  auto h = start_restricted_helper();
  std::atomic<int> switch_at = -1;
  std::atomic<int> switch_back_at = -1;
  system_call_stepper stepper(h.pid(), [&](int call) {
    if (call == switch_at || call == switch_back_at) {
      target.advance();
    }
  });
  ASSERT_TRUE(stepper.attached_ready_.get_future().get());

  // The calls of one read of the ordinary image, undisturbed.
  const auto plain = h.read_memory(target.wire_pid(), PAGE, 64);
  ASSERT_TRUE(plain.has_value() && plain->ok());
  EXPECT_EQ(plain->data, std::vector<std::uint8_t>(64, 'o'));
  const int calls = static_cast<int>(stepper.last_calls().size());
  ASSERT_GT(calls, 0);

  int served = 0;
  for (int i = 0; i < calls; ++i) {
    for (int j = i + 1; j <= calls; ++j) {
      SCOPED_TRACE("privileged before call " + std::to_string(i) + ", ordinary again before " +
                   (j < calls ? "call " + std::to_string(j) : std::string("the reply")));
      ASSERT_EQ(target.state(), 'o');
      switch_at = i;
      switch_back_at = j < calls ? j : -1;
      const auto read = h.read_memory(target.wire_pid(), PAGE, 64);
      switch_at = -1;
      switch_back_at = -1;
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(std::count(read->data.begin(), read->data.end(), 'S'), 0);
      served += read->ok() ? 1 : 0;
      if (target.state() == 'S') {
        target.advance();
      }
    }
  }
  RecordProperty("calls", calls);
  RecordProperty("served", served);
}

// A set-user-ID helper resizes its pipe as the user, so the user's pipe quota applies to it.
TEST_F(PrivilegeTest, ASetUserIdHelperStaysWithinTheUsersPipeQuota) {
  const std::string set_user_id = install_set_user_id_root();
  ASSERT_FALSE(set_user_id.empty());
  const char* soft_limit = "/proc/sys/fs/pipe-user-pages-soft";
  std::string before;
  std::ifstream(soft_limit) >> before;
  ASSERT_FALSE(before.empty());
  // One page: every pipe the user makes is over the quota and keeps the smallest size.
  std::ofstream(soft_limit) << "1";
  client::child_options options;
  options.argv =
      then(as_unprivileged(), {"/bin/sh", "-c", "sleep 30 | \"$0\" | sleep 30", set_user_id});
  auto shell = client::child_process::start(options);
  ASSERT_TRUE(shell.has_value());
  // The helper is the shell's child that runs the installed file.
  pid_t helper = -1;
  std::vector<pid_t> children;
  for (int tries = 0; tries < 2000 && (helper < 0 || children.size() < 3); ++tries) {
    ::usleep(1000);
    children.clear();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const pid_t pid = std::stoi(name);
      if (status_field(pid, "PPid") == std::to_string(shell->pid())) {
        children.push_back(pid);
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == set_user_id) {
          helper = pid;
        }
      }
    }
  }
  ASSERT_GT(helper, 0);
  wait_until_sleeping(helper);
  const std::string output = "/proc/" + std::to_string(helper) + "/fd/1";
  const base::unique_fd pipe(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  const int size = pipe.is_open() ? ::fcntl(pipe.get(), F_GETPIPE_SZ) : -1;
  std::ofstream(soft_limit) << before;
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
  }
  EXPECT_GT(size, 0);
  EXPECT_LE(size, 64 * 1024) << "the helper grew its pipe beyond the user's quota";
}

}  // namespace
}  // namespace kx::tests
