#include "bin/kx_linux_compat/privilege.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bin/kx_linux_compat/forked_child.h"

namespace kx::compat {
namespace {

using testing::run_in_child;
using testing::shared_value;

constexpr uid_t UNPRIVILEGED = 65534;
constexpr std::uint64_t PTRACE_BIT = std::uint64_t{1} << PTRACE_CAPABILITY;

struct read_seen {
  int error = -1;  // 0: the read succeeded
  std::size_t count = 0;
  std::array<std::uint8_t, 16> bytes = {};
  bool lowered_after = false;  // the capability sets were the lowered ones again afterwards
};

struct restricted_run {
  bool set_up = false;
  capability_sets after_start = {};
  bool ids_are_the_users = false;  // real, effective, saved and file system uids and gids
  read_seen own;
  read_seen root_process;
  read_seen missing;
  read_seen kernel_thread;
  bool capability_alone_reads_root = false;
};

// How the helper comes to run for the unprivileged user with every capability permitted.
enum class installation {
  file_capability,   // every id the user's
  set_user_id_root,  // real ids the user's, effective and saved ids root's
};

// Becomes such a helper and takes up the restricted mode.
std::optional<ptrace_switch> become_restricted_helper(installation how) {
  const uid_t others = how == installation::file_capability ? UNPRIVILEGED : 0;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(UNPRIVILEGED, others, others) != 0 ||
      ::setresuid(UNPRIVILEGED, others, others) != 0) {
    return std::nullopt;
  }
  auto lowered = enter_restricted_mode();
  return lowered ? std::optional<ptrace_switch>(*lowered) : std::nullopt;
}

bool ids_are(uid_t id) {
  uid_t r = 0, e = 0, s = 0;
  gid_t gr = 0, ge = 0, gs = 0;
  return ::getresuid(&r, &e, &s) == 0 && ::getresgid(&gr, &ge, &gs) == 0 && r == id && e == id &&
         s == id && gr == id && ge == id && gs == id &&
         ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(id) &&
         ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(id);
}

// The kernel's thread that starts the others has pid 2, outside a pid namespace of one's own.
constexpr std::uint32_t KTHREADD = 2;
bool is_kthreadd() {
  std::ifstream comm("/proc/2/comm");
  std::string name;
  return std::getline(comm, name) && name == "kthreadd";
}

read_seen read_checked(const ptrace_switch& ptrace, std::uint32_t pid, const void* address) {
  read_seen seen;
  const auto n = read_memory_checked(ptrace, "/proc", pid,
                                     reinterpret_cast<std::uintptr_t>(address), seen.bytes);
  seen.error = n ? 0 : n.error().number;
  seen.count = n ? *n : 0;
  const auto now = read_capabilities();
  seen.lowered_after = now && *now == ptrace.lowered();
  return seen;
}

class RestrictedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) {
      GTEST_SKIP() << "needs root, to become another user with the capability permitted";
    }
  }
};

void expect_restricted_reads(installation how) {
  static const std::array<std::uint8_t, 16> MINE = {1,  2,  3,   5,   8,   13, 21,  34,
                                                    55, 89, 144, 233, 121, 98, 219, 61};
  static const std::array<std::uint8_t, 16> ROOTS = {9, 9, 9, 9, 9, 9, 9, 9,
                                                     9, 9, 9, 9, 9, 9, 9, 9};
  const auto test_pid = static_cast<std::uint32_t>(::getpid());
  // Another process of the user's, holding MINE where this one does; it stays dumpable, as an
  // ordinary process does. (The restricted helper itself is not: it holds a capability.)
  const pid_t own = ::fork();
  if (own == 0) {
    if (::setresgid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 ||
        ::setresuid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 ||
        ::prctl(PR_SET_DUMPABLE, 1) != 0) {
      ::_exit(1);
    }
    for (;;) {
      ::pause();
    }
  }
  ASSERT_GT(own, 0);
  shared_value<restricted_run> run;
  const testing::child_end end = run_in_child([&] {
    const auto ptrace = become_restricted_helper(how);
    if (!ptrace) {
      return 1;
    }
    run->set_up = true;
    run->after_start = *read_capabilities();
    run->ids_are_the_users = ids_are(UNPRIVILEGED);
    // It may have to wait for the other process to have taken up the user's ids.
    for (int tries = 0; tries < 1000; ++tries) {
      run->own = read_checked(*ptrace, static_cast<std::uint32_t>(own), MINE.data());
      if (run->own.error == 0) {
        break;
      }
      ::usleep(1000);
    }
    // The test process runs as root: the kernel refuses it to the plain user.
    run->root_process = read_checked(*ptrace, test_pid, ROOTS.data());
    run->missing = read_checked(*ptrace, 0x7FFFFFF0, MINE.data());
    run->kernel_thread = read_checked(*ptrace, KTHREADD, MINE.data());
    // The capability by itself would have read it.
    std::uint8_t bytes[16] = {};
    const iovec local = {bytes, sizeof bytes};
    const iovec remote = {const_cast<std::uint8_t*>(ROOTS.data()), sizeof bytes};
    if (ptrace->raise()) {
      run->capability_alone_reads_root =
          ::process_vm_readv(static_cast<pid_t>(test_pid), &local, 1, &remote, 1, 0) == 16;
      ptrace->lower();
    }
    return 0;
  });
  ::kill(own, SIGKILL);
  ::waitpid(own, nullptr, 0);
  ASSERT_TRUE(end.exited && end.code == 0) << "signal " << end.signal;
  ASSERT_TRUE(run->set_up);

  EXPECT_EQ(run->after_start, (capability_sets{0, PTRACE_BIT, 0}));
  EXPECT_TRUE(run->ids_are_the_users);
  EXPECT_TRUE(run->capability_alone_reads_root);

  EXPECT_EQ(run->own.error, 0);
  EXPECT_EQ(run->own.count, MINE.size());
  EXPECT_EQ(run->own.bytes, MINE);
  EXPECT_TRUE(run->own.lowered_after);

  EXPECT_EQ(run->root_process.error, EPERM);
  EXPECT_EQ(run->root_process.bytes, (std::array<std::uint8_t, 16>{}));
  EXPECT_TRUE(run->root_process.lowered_after);

  EXPECT_EQ(run->missing.error, ESRCH);
  EXPECT_TRUE(run->missing.lowered_after);

  // A process without memory: the kernel tells the plain user ESRCH, not EPERM.
  if (is_kthreadd()) {
    EXPECT_EQ(run->kernel_thread.error, ESRCH);
    EXPECT_TRUE(run->kernel_thread.lowered_after);
  }
}

TEST_F(RestrictedRead, TheKernelDecidesAndTheCapabilityOnlyLiftsTheRead) {
  for (const installation how : {installation::file_capability, installation::set_user_id_root}) {
    SCOPED_TRACE(how == installation::file_capability ? "file capability" : "set-user-ID root");
    expect_restricted_reads(how);
  }
}

// A fake process directory: "root" for the check and "mem", a plain file, for the bytes. The
// stand-in count below plays process_vm_readv and can change the tree as the process would.
enum class change {
  none,          // it stays as it was
  image_gone,    // it executes another program: the memory descriptor reads nothing any more
  closed_after,  // its directory is closed to the user after the check
  task_gone,     // the thread ends and its number goes to another process; its memory lives on
};

struct stand_in {
  std::filesystem::path directory;
  change what = change::none;
  base::result<std::size_t> readable = std::size_t{0};  // what process_vm_readv would read
  bool called = false;
  bool raised = false;
};

// The one stand-in of the running case; the count function cannot carry it itself.
stand_in& current_stand_in() {
  static stand_in s;
  return s;
}

base::result<std::size_t> stand_in_count(std::uint32_t, std::uint64_t, std::size_t) {
  stand_in& s = current_stand_in();
  const auto sets = read_capabilities();
  s.called = true;
  s.raised = sets && (sets->effective & PTRACE_BIT) != 0;
  if (s.what == change::image_gone) {
    std::filesystem::resize_file(s.directory / "mem", 0);
  } else if (s.what == change::closed_after) {
    ::chmod(s.directory.c_str(), 0);
  } else if (s.what == change::task_gone) {
    std::filesystem::remove(s.directory / "root");
  }
  return s.readable;
}

// process_vm_readv for the plain user, of a process that is there and has memory: what the check
// refuses then is refused as EPERM.
base::result<std::size_t> stand_in_plain_read(std::uint32_t, std::uint64_t,
                                              std::span<std::uint8_t> into) {
  return into.size();
}

constexpr std::uint64_t FAKE_ADDRESS = 0x1000;

TEST_F(RestrictedRead, TheBytesComeFromTheImageOpenedAndTheCountFromTheKernelsRead) {
  struct test_case {
    const char* name;
    change what;
    base::result<std::size_t> readable;
    std::size_t mem_bytes;  // how many bytes the memory file holds at the address
    bool mem_closed;        // the memory file refuses even the capability
    bool directory_closed;  // the check refuses the plain user
    int error;              // 0: the read succeeds
    std::size_t count;
  };
  static const test_case CASES[] = {
      {"all readable", change::none, std::size_t{16}, 16, false, false, 0, 16},
      {"an inaccessible page inside: the kernel's count", change::none, std::size_t{4}, 16, false,
       false, 0, 4},
      {"an inaccessible start", change::none, base::sys_error{EFAULT}, 16, false, false, EFAULT, 0},
      {"it executes another program meanwhile", change::image_gone, std::size_t{16}, 16, false,
       false, ESRCH, 0},
      {"it ends meanwhile", change::image_gone, base::sys_error{ESRCH}, 16, false, false, ESRCH, 0},
      // The count may be of a later, privileged image then: the user's answer instead.
      {"closed to the user while counted", change::closed_after, std::size_t{16}, 16, false, false,
       EPERM, 0},
      // The count was another process's: no answer from it, though the memory still reads.
      {"its thread ends while counted", change::task_gone, std::size_t{16}, 16, false, false, ESRCH,
       0},
      {"closed to the user before", change::none, std::size_t{16}, 16, false, true, EPERM, 0},
      {"refused to the capability too", change::none, std::size_t{16}, 16, true, false, EPERM, 0},
  };
  constexpr std::size_t COUNT = std::size(CASES);
  struct seen {
    bool ran = false;
    read_seen read;
    bool counted = false;
    bool raised = false;
  };
  shared_value<std::array<seen, COUNT>> results;
  const testing::child_end end = run_in_child([&] {
    // As the user, so that a directory closed to the user refuses the check as the kernel would.
    const auto ptrace = become_restricted_helper(installation::file_capability);
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-stand-in-XXXXXX").string();
    if (!ptrace || ::mkdtemp(pattern.data()) == nullptr) {
      return 1;
    }
    const std::filesystem::path root = pattern;
    for (std::size_t i = 0; i < COUNT; ++i) {
      const test_case& c = CASES[i];
      stand_in& s = current_stand_in();
      s = {root / "77", c.what, c.readable, false, false};
      std::filesystem::remove_all(s.directory);
      std::filesystem::create_directories(s.directory);
      std::filesystem::create_symlink("/", s.directory / "root");
      {
        std::ofstream mem(s.directory / "mem", std::ios::binary);
        mem.seekp(static_cast<std::streamoff>(FAKE_ADDRESS));
        mem << std::string(c.mem_bytes, '\xAB');
      }
      ::chmod((s.directory / "mem").c_str(), c.mem_closed ? 0 : 0600);
      ::chmod(s.directory.c_str(), c.directory_closed ? 0 : 0755);
      seen& out = (*results)[i];
      const auto n = read_memory_checked(*ptrace, root.string(), 77, FAKE_ADDRESS, out.read.bytes,
                                         stand_in_count, stand_in_plain_read);
      out.read.error = n ? 0 : n.error().number;
      out.read.count = n ? *n : 0;
      const auto now = read_capabilities();
      out.read.lowered_after = now && *now == ptrace->lowered();
      out.counted = s.called;
      out.raised = s.raised;
      out.ran = true;
      ::chmod(s.directory.c_str(), 0755);
    }
    std::filesystem::remove_all(root);
    return 0;
  });
  ASSERT_TRUE(end.exited && end.code == 0) << "signal " << end.signal;
  for (std::size_t i = 0; i < COUNT; ++i) {
    const test_case& c = CASES[i];
    SCOPED_TRACE(c.name);
    const seen& out = (*results)[i];
    ASSERT_TRUE(out.ran);
    EXPECT_TRUE(out.read.lowered_after);
    // The kernel's read is asked only once the check has passed, and only with the capability.
    EXPECT_EQ(out.counted, !c.directory_closed && !c.mem_closed);
    EXPECT_EQ(out.raised, out.counted);
    EXPECT_EQ(out.read.error, c.error);
    EXPECT_EQ(out.read.count, c.count);
    for (std::size_t b = 0; b < out.read.count; ++b) {
      EXPECT_EQ(out.read.bytes[b], 0xAB) << b;
    }
  }
}

TEST(CheckedRead, ProcessesThatCannotBeCheckedGiveTheReadsErrors) {
  // A fake tree: the check fails before the capability is ever raised, so this process keeps its
  // own sets.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kx-checked-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "42");
  std::filesystem::create_directories(root / "43");
  std::ofstream(root / "43" / "root") << "not a link";
  const auto before = read_capabilities();
  ASSERT_TRUE(before.has_value());
  const ptrace_switch ptrace(*before);
  std::array<std::uint8_t, 8> into = {};
  struct test_case {
    const char* name;
    std::string proc_root;
    std::uint32_t pid;
    int error;
  };
  const test_case cases[] = {
      {"no directory", root.string(), 41, ESRCH},
      {"a directory without the link", root.string(), 42, ESRCH},
      {"a directory where the link is a file", root.string(), 43, EINVAL},
      {"pid 0", root.string(), 0, ESRCH},
      {"a root too long for a path", std::string(5000, 'x'), 42, ENAMETOOLONG},
  };
  // Nothing asked: nothing checked, as process_vm_readv does not even look for the process.
  const auto none =
      read_memory_checked(ptrace, root.string(), 41, 0x1000, std::span(into).first(0));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0U);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = read_memory_checked(ptrace, c.proc_root, c.pid, 0x1000, into);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().number, c.error);
  }
  EXPECT_EQ(*read_capabilities(), *before);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kx::compat
