/*
 * Checks the helper's confinement by forking a child that enters the sandbox with the filter on
 * and then runs a table of calls, recording each call's return value and errno in a shared_value
 * that the parent reads once the child has ended. run_confined opens a spare descriptor and a log
 * file while that is still allowed, enters the sandbox, and runs the cases in table order. The
 * tests then require every forbidden call to return -1 with REFUSED_CALL_ERRNO and every allowed
 * one to return 0, with the child exiting normally with code 0. Two further tests check that abort
 * still ends the child with SIGABRT and that /proc/self/status shows no_new_privs and filter mode.
 */
#include "bin/kx_linux_compat/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/byte_buffer.h"
#include "base/directory.h"
#include "bin/kx_linux_compat/forked_child.h"
#include "procfs/log_file.h"
#include "procfs/maps.h"
#include "procfs/processes.h"
#include "procfs/read_whole_file.h"

namespace kx::compat {
namespace {

using testing::run_in_child;
using testing::shared_value;

// What one call returned in the confined child.
struct outcome {
  // Set only after the call has returned, so a case the child never reached, or one that ended the
  // child, stays false.
  bool ran = false;
  // The call's result widened to long; for the allowed cases 0 means every check inside the case
  // passed.
  long value = 0;
  // errno as the call left it; it is zeroed before each call, so a call that sets nothing records
  // 0 rather than a value left over from an earlier case.
  int error = 0;
};

// Size of the shared array; the static_asserts after both tables keep each table within it, so the
// child never writes past calls.
constexpr std::size_t MAX_CALLS = 40;
struct outcomes {
  std::array<outcome, MAX_CALLS> calls;
};

// name labels the case in SCOPED_TRACE; call gets the scratch path and the spare descriptor that
// run_confined opened before confinement.
struct call_case {
  const char* name;
  long (*call)(const char* scratch, int spare_fd);
};

// Lambdas that return an int or ssize_t would not convert to the table's long-returning function
// pointer, so their results go through this to make the deduced return type long.
long plain(long r) { return r; }

// The confined child holds open a file whose name is the scratch path and this.
constexpr const char* LOG_SUFFIX = "-EE.log";

// Calls the helper never makes, or makes only with other arguments. Each must fail with the
// filter's errno and leave the child alive; without the filter each would do something else
// (succeed, or fail with another errno).
const call_case FORBIDDEN[] = {
    {"ptrace", [](const char*, int) { return ::ptrace(PTRACE_PEEKDATA, ::getppid(), nullptr, 0); }},
    {"process_vm_writev",
     [](const char*, int) {
       char from[4] = {1, 2, 3, 4};
       char to[4] = {};
       const iovec local = {from, sizeof from};
       const iovec remote = {to, sizeof to};
       return plain(::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0));
     }},
    {"execve",
     [](const char*, int) {
       char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
       return plain(::execve("/bin/true", argv, nullptr));
     }},
    {"socket unix", [](const char*, int) { return plain(::socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"socket inet", [](const char*, int) { return plain(::socket(AF_INET, SOCK_DGRAM, 0)); }},
    {"open for writing",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC)); }},
    {"open for reading and writing",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/dev/null", O_RDWR | O_CLOEXEC)); }},
    {"open creating",
     [](const char* scratch, int) {
       // Would create the scratch path; the forbidden test checks afterwards that the path does
       // not exist, which shows the open was refused rather than merely failing later.
       return plain(::openat(AT_FDCWD, scratch, O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
     }},
    {"open truncating",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/dev/null", O_RDONLY | O_TRUNC)); }},
    {"open appending",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/dev/null", O_RDONLY | O_APPEND)); }},
    {"open a temporary file",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/tmp", O_TMPFILE | O_RDWR, 0600)); }},
    {"open a path only",
     [](const char*, int) { return plain(::openat(AT_FDCWD, "/proc", O_PATH | O_CLOEXEC)); }},
#ifdef SYS_open
    {"open, the old call",
     [](const char*, int) { return ::syscall(SYS_open, "/proc/self/status", O_RDONLY); }},
#endif
    {"openat2",
     [](const char*, int) {
       // Laid out as the kernel's open_how: three 64-bit fields, flags, mode and resolve, 24 bytes
       // in all, passed with its size.
       struct {
         std::uint64_t flags, mode, resolve;
       } how = {O_RDONLY, 0, 0};
       return ::syscall(SYS_openat2, AT_FDCWD, "/proc/self/status", &how, sizeof how);
     }},
    {"write to another descriptor", [](const char*, int fd) { return plain(::write(fd, "x", 1)); }},
    {"writev to another descriptor",
     [](const char*, int fd) {
       char x = 'x';
       const iovec part = {&x, 1};
       return plain(::writev(fd, &part, 1));
     }},
    {"pwrite64", [](const char*, int fd) { return plain(::pwrite(fd, "x", 1, 0)); }},
    {"kill another process", [](const char*, int) { return plain(::kill(::getppid(), 0)); }},
    {"kill the process group", [](const char*, int) { return plain(::kill(0, 0)); }},
    {"kill every process", [](const char*, int) { return plain(::kill(-1, 0)); }},
    {"tgkill another process",
     [](const char*, int) { return ::syscall(SYS_tgkill, ::getppid(), ::getppid(), 0); }},
    {"tgkill another thread id",
     [](const char*, int) { return ::syscall(SYS_tgkill, ::getpid(), 1, 0); }},
    {"executable mapping",
     [](const char*, int) {
       // mmap's errno is kept; only the return is mapped to -1 or 0.
       void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       return p == MAP_FAILED ? -1L : 0L;
     }},
    {"making memory executable",
     [](const char*, int) {
       // Twice a page so that rounding up still leaves a whole 4096-byte page inside the array.
       static char page[8192];
       auto* aligned =
           reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(page) + 4095) & ~4095UL);
       return plain(::mprotect(aligned, 4096, PROT_READ | PROT_EXEC));
     }},
    {"fork",
     [](const char*, int) {
       // A raw clone with only SIGCHLD behaves as fork; should it succeed, the new process exits
       // at once so only the confined child records an outcome.
       const long r = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
       if (r == 0) {
         ::_exit(0);
       }
       return r;
     }},
    {"setresuid", [](const char*, int) { return ::syscall(SYS_setresuid, 0, 0, 0); }},
    {"prctl", [](const char*, int) { return plain(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); }},
    {"unshare", [](const char*, int) { return plain(::unshare(CLONE_NEWUTS)); }},
    {"ioctl",
     [](const char*, int fd) {
       int on = 1;
       // FIONBIO on the spare descriptor: an ordinary ioctl that would succeed on /dev/null
       // without the filter.
       return plain(::ioctl(fd, FIONBIO, &on));
     }},
    {"fcntl duplicating", [](const char*, int fd) { return plain(::fcntl(fd, F_DUPFD, 0)); }},
    {"fcntl setting flags", [](const char*, int fd) { return plain(::fcntl(fd, F_SETFL, 0)); }},
    {"memfd_create", [](const char*, int) { return ::syscall(SYS_memfd_create, "x", 0); }},
    {"lseek", [](const char*, int fd) { return plain(::lseek(fd, 0, SEEK_SET)); }},
    {"getcpu", [](const char*, int) { return ::syscall(SYS_getcpu, nullptr, nullptr, nullptr); }},
    {"sched_getaffinity",
     [](const char*, int) {
       cpu_set_t cpus;
       return plain(::sched_getaffinity(0, sizeof cpus, &cpus));
     }},
#if defined(__x86_64__)
    {"getpid of the x32 ABI",
     [](const char*, int) { return ::syscall(__X32_SYSCALL_BIT | SYS_getpid); }},
#endif
};
static_assert(std::size(FORBIDDEN) <= MAX_CALLS);

// What the helper does once confined, through its own code and through the calls it makes; each
// must still succeed.
const call_case ALLOWED[] = {
    {"the game search",
     [](const char*, int) {
       // The search walks /proc; at least the child itself is there, so a count of 0 means the
       // directory could not be read.
       return procfs::find_game_processes("/proc").scanned_count > 0 ? 0L : -1L;
     }},
    {"a memory map",
     [](const char*, int) {
       // The child's own map, read through /proc; an empty list counts as failure.
       const auto regions =
           procfs::list_regions("/proc", static_cast<std::uint32_t>(::getpid()), true);
       return regions && !regions->empty() ? 0L : -1L;
     }},
    {"an environment and a descriptor listing",
     [](const char*, int) {
       base::byte_buffer content;
       auto listing = base::directory::open("/proc/self/fd");
       // next() returning an entry shows the descriptor directory could be both opened and read.
       const bool listed = listing && listing->next() != nullptr;
       return procfs::read_whole_file("/proc/self/environ", content) && listed ? 0L : -1L;
     }},
    {"the log file lookup",
     [](const char* scratch, int) {
       // The lookup must find the log file that run_confined opened before confinement and still
       // holds, named by the scratch path plus LOG_SUFFIX.
       const auto log = procfs::find_log_file("/proc", static_cast<std::uint32_t>(::getpid()));
       return log == std::string(scratch) + LOG_SUFFIX ? 0L : -1L;
     }},
    {"read a /proc file",
     [](const char*, int) {
       const int fd = ::openat(AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
       char buffer[256];
       const long n = fd < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
       // The && makes close run only after a successful read, and its result is part of the check.
       return n > 0 && ::close(fd) == 0 ? 0L : -1L;
     }},
    {"read own memory through the memory file",
     [](const char*, int) {
       // Static, so its address is a fixed offset into /proc/self/mem that pread can use.
       static const char from[8] = {1, 2, 3, 4, 5, 6, 7, 8};
       char to[8] = {};
       const int fd = ::openat(AT_FDCWD, "/proc/self/mem", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
       const long n = fd < 0 ? -1
                             : ::pread(fd, to, sizeof to,
                                       static_cast<off_t>(reinterpret_cast<std::uintptr_t>(from)));
       return n == 8 && std::memcmp(from, to, 8) == 0 && ::close(fd) == 0 ? 0L : -1L;
     }},
    {"list a /proc directory",
     [](const char*, int) {
       const int fd = ::openat(AT_FDCWD, "/proc/self/fd",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
       char buffer[1024];
       // getdents64 is the call that directory listing uses; a buffer of 1024 bytes holds at least
       // the first entries.
       const long n = fd < 0 ? -1 : ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
       char link[256];
       // Reads the link of descriptor 0 relative to the directory descriptor, as a descriptor
       // listing resolves each entry.
       const long l = ::readlinkat(fd, "0", link, sizeof link);
       return n > 0 && l > 0 && ::close(fd) == 0 ? 0L : -1L;
     }},
    {"file status",
     [](const char*, int fd) {
       struct stat s = {};
       struct statx sx = {};
       // stat by path, fstat on the spare descriptor and statx on the root: each form of status
       // call must pass.
       return ::stat("/proc/self/status", &s) == 0 && ::fstat(fd, &s) == 0 &&
                      ::statx(AT_FDCWD, "/", 0, STATX_TYPE, &sx) == 0
                  ? 0L
                  : -1L;
     }},
    {"read own memory",
     [](const char*, int) {
       char from[8] = {1, 2, 3, 4, 5, 6, 7, 8};
       char to[8] = {};
       const iovec local = {to, sizeof to};
       const iovec remote = {from, sizeof from};
       // Reading its own memory must pass, while the writing counterpart in FORBIDDEN must be
       // refused.
       const long n = plain(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0));
       return n == 8 && std::memcmp(from, to, 8) == 0 ? 0L : -1L;
     }},
    {"capabilities",
     [](const char*, int) {
       __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
       __user_cap_data_struct data[2] = {};
       // capset is given back exactly what capget returned, so it changes nothing and only shows
       // the pair is allowed.
       return ::syscall(SYS_capget, &header, data) == 0 && ::syscall(SYS_capset, &header, data) == 0
                  ? 0L
                  : -1L;
     }},
    {"write to standard output and error",
     [](const char*, int) {
       const iovec none = {nullptr, 0};
       // Zero-length writes exercise write and writev on standard output and error without
       // printing anything.
       return ::write(STDOUT_FILENO, "", 0) == 0 && ::write(STDERR_FILENO, "", 0) == 0 &&
                      ::writev(STDOUT_FILENO, &none, 1) == 0
                  ? 0L
                  : -1L;
     }},
    {"memory",
     [](const char*, int) {
       void* small = std::malloc(100);
       // 16 MiB, then grown to 32 MiB: sizes large enough that the allocator may map memory rather
       // than grow the heap, so those calls are exercised as well.
       void* large = std::malloc(std::size_t{16} << 20);
       void* grown = std::realloc(large, std::size_t{32} << 20);
       const bool ok = small != nullptr && grown != nullptr;
       std::free(small);
       std::free(grown);
       return ok ? 0L : -1L;
     }},
    {"signal itself",
     [](const char*, int) {
       // Signal 0 to its own pid and own thread: the self-directed counterparts of the refused
       // kill and tgkill cases.
       return ::kill(::getpid(), 0) == 0 && ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0) == 0
                  ? 0L
                  : -1L;
     }},
    {"wait",
     [](const char*, int) {
       pollfd input = {STDIN_FILENO, POLLIN, 0};
       const timespec zero = {0, 0};
       const timespec tiny = {0, 1000};
       timespec now = {};
       // Zero timeouts keep poll and ppoll from blocking; the sleeps last 1000 ns, one
       // microsecond.
       return ::poll(&input, 1, 0) >= 0 && ::ppoll(&input, 1, &zero, nullptr) >= 0 &&
                      ::sched_yield() == 0 &&
                      ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) == 0 &&
                      ::clock_nanosleep(CLOCK_MONOTONIC, 0, &tiny, nullptr) == 0 &&
                      ::nanosleep(&tiny, nullptr) == 0
                  ? 0L
                  : -1L;
     }},
};
static_assert(std::size(ALLOWED) <= MAX_CALLS);

// Runs `cases` in a child confined by the filter; how the child ended.
testing::child_end run_confined(const call_case* cases, std::size_t count, outcomes& out,
                                const std::string& scratch) {
  // The lambda's return is the child's exit code: 1 when the setup or sandbox entry failed, 0 once
  // every case has run.
  return run_in_child([&] {
    // A descriptor that is not standard output or error, and a log file, opened while that is
    // still allowed.
    const int spare = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Created and held open so the log file lookup finds it among the child's descriptors;
    // creating files is refused once confined.
    const int log = ::open((scratch + LOG_SUFFIX).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A failed entry exits with 1 before any case runs, so the tests see a nonzero code and every
    // ran false.
    if (spare < 0 || log < 0 || !enter_sandbox(true)) {
      return 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
      errno = 0;
      // Every case gets the same scratch path and spare descriptor; the cases run in table order.
      out.calls[i].value = cases[i].call(scratch.c_str(), spare);
      out.calls[i].error = errno;
      out.calls[i].ran = true;
    }
    return 0;
  });
}

// Each test confines a child with the filter. The sanitizers' runtime makes calls of its own that
// the filter refuses (sigaltstack on the way out of a function that does not return, for one),
// which is why those builds leave the filter off; so do these tests.
class Sandbox : public ::testing::Test {
 protected:
  // Skipping in SetUp covers every test of the fixture.
  void SetUp() override {
#ifdef KX_SANITIZE
    GTEST_SKIP() << "the sanitizer builds leave the filter off";
#endif
  }
};

std::string scratch_path() {
  // Per-pid name, so concurrent test processes do not share a path; with a temporary directory of
  // /tmp and pid 4242 it is /tmp/kx-sandbox-4242.
  return (std::filesystem::temp_directory_path() / ("kx-sandbox-" + std::to_string(::getpid())))
      .string();
}

TEST_F(Sandbox, ForbiddenCallsFailWithAnErrnoAndTheProcessLives) {
  shared_value<outcomes> seen;
  const std::string scratch = scratch_path();
  const testing::child_end end = run_confined(FORBIDDEN, std::size(FORBIDDEN), *seen, scratch);
  // exited false means the child died of a signal, whose number is printed.
  EXPECT_TRUE(end.exited) << "killed by signal " << end.signal;
  EXPECT_EQ(end.code, 0);
  for (std::size_t i = 0; i < std::size(FORBIDDEN); ++i) {
    SCOPED_TRACE(FORBIDDEN[i].name);
    EXPECT_TRUE(seen->calls[i].ran);
    EXPECT_EQ(seen->calls[i].value, -1);
    EXPECT_EQ(seen->calls[i].error, REFUSED_CALL_ERRNO);
  }
  // The creating open must have left nothing behind.
  EXPECT_FALSE(std::filesystem::exists(scratch));
  // The log file was created before confinement, so it always exists here.
  std::filesystem::remove(scratch + LOG_SUFFIX);
}

TEST_F(Sandbox, TheHelpersOwnCallsStillWork) {
  shared_value<outcomes> seen;
  const std::string scratch = scratch_path();
  const testing::child_end end = run_confined(ALLOWED, std::size(ALLOWED), *seen, scratch);
  // The child created the log file before confinement; it is removed whether or not the
  // expectations below hold.
  std::filesystem::remove(scratch + LOG_SUFFIX);
  EXPECT_TRUE(end.exited) << "killed by signal " << end.signal;
  EXPECT_EQ(end.code, 0);
  for (std::size_t i = 0; i < std::size(ALLOWED); ++i) {
    SCOPED_TRACE(ALLOWED[i].name);
    EXPECT_TRUE(seen->calls[i].ran);
    EXPECT_EQ(seen->calls[i].value, 0) << std::strerror(seen->calls[i].error);
  }
}

TEST_F(Sandbox, AbortStillEndsTheProcess) {
  const testing::child_end end = run_in_child([] {
    if (!enter_sandbox(true)) {
      return 1;
    }
    // Once confined, abort must still end the process by SIGABRT rather than by a refused call and
    // a normal exit.
    std::abort();
  });
  EXPECT_FALSE(end.exited);
  EXPECT_EQ(end.signal, SIGABRT);
}

TEST_F(Sandbox, StatusShowsNoNewPrivilegesAndTheFilter) {
  struct status_fields {
    char text[4096];
  };
  shared_value<status_fields> seen;
  const testing::child_end end = run_in_child([&] {
    if (!enter_sandbox(true)) {
      return 1;
    }
    const int fd = ::openat(AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC);
    // Reads one byte less than the buffer, leaving the last byte for the terminator that the
    // string built from text needs.
    const ssize_t n = ::read(fd, seen->text, sizeof seen->text - 1);
    return n > 0 ? 0 : 2;
  });
  ASSERT_TRUE(end.exited && end.code == 0);
  const std::string status = seen->text;
  EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  // In the status file, Seccomp 2 is filter mode, as distinct from 0 (off) and 1 (strict).
  EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos) << status;
}

}  // namespace
}  // namespace kx::compat
