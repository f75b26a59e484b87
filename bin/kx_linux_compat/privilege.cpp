#include "bin/kx_linux_compat/privilege.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/allocation.h"
#include "base/eintr.h"
#include "base/unique_fd.h"
#include "procfs/proc_path.h"

namespace kx::compat {
namespace {

constexpr std::uint64_t PTRACE_BIT = std::uint64_t{1} << PTRACE_CAPABILITY;

// The link of a process's /proc directory whose reading is the kernel's PTRACE_MODE_READ check
// of the caller against that process, the same check that guards its memory map, environment
// and descriptors; reading it costs less than opening any of those (no file, and the shortest
// path to format). Yama restricts only the attach mode that process_vm_readv uses, so this is a
// check that the plain user passes without the capability wherever the kernel lets them read.
constexpr char CHECK_LINK[] = "root";

// The process's memory as a file. Its descriptor holds the address space of the program image that
// ran when it was opened, and reads nothing once that image has gone.
constexpr char MEMORY_FILE[] = "mem";

// The kernel's version 3 capability interface carries 64 bits per set in two 32-bit halves.
using capability_data = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

std::uint64_t join(std::uint32_t low, std::uint32_t high) {
  return (std::uint64_t{high} << 32) | low;
}
std::uint32_t low_half(std::uint64_t bits) { return static_cast<std::uint32_t>(bits); }
std::uint32_t high_half(std::uint64_t bits) { return static_cast<std::uint32_t>(bits >> 32); }

// An errno of the check or of the directory's opening, as process_vm_readv would have said it.
int as_read_error(int number) {
  switch (number) {
    case EACCES:  // the kernel refused the plain user; the read itself says EPERM then
      return EPERM;
    case ENOENT:  // no such process, or it has gone or is exiting
      return ESRCH;
    default:
      return number;
  }
}

// 0 when the kernel lets this process, with its current capabilities, read the process that
// `dir_fd` stands for; otherwise the errno, as the read would have said it.
int check_readable(int dir_fd) {
  char target[1];  // the text does not matter; a cut one is no failure
  return ::readlinkat(dir_fd, CHECK_LINK, target, sizeof target) >= 0 ? 0 : as_read_error(errno);
}

// For a process that the check refused: the errno that process_vm_readv gives the plain user,
// which is EPERM too, except for a process without memory (a kernel thread, or one that is
// exiting), where it is ESRCH. One byte is asked for, since the kernel checks nothing for none;
// whatever it reads is dropped.
int plain_users_error(std::uint32_t pid, std::uint64_t address, memory_read read) {
  std::uint8_t byte[1];
  const auto n = read(pid, address, std::span<std::uint8_t>(byte));
  return n ? EPERM : n.error().number;
}

// The outcome of a read through the memory file at `address`, given what process_vm_readv would
// read there (`readable`): the bytes come from the file alone, the count and errno are the call's.
base::result<std::size_t> read_through(int memory_fd, std::uint64_t address,
                                       std::span<std::uint8_t> into,
                                       const base::result<std::size_t>& readable) {
  if (address > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    // Beyond any offset pread takes: kernel space, which no process maps for reading.
    return base::sys_error{readable ? EFAULT : readable.error().number};
  }
  const ssize_t n = base::retry_on_eintr(
      [&] { return ::pread(memory_fd, into.data(), into.size(), static_cast<off_t>(address)); });
  if (n < 0) {
    // EIO: nothing is mapped at the start, where process_vm_readv says EFAULT.
    return base::sys_error{errno == EIO ? EFAULT : errno};
  }
  if (n == 0) {
    // The image the descriptor was opened on has gone: the process ended or executed another
    // program. Whatever runs under the pid now was not checked.
    return base::sys_error{ESRCH};
  }
  if (!readable) {
    return readable.error();
  }
  return std::min(static_cast<std::size_t>(n), *readable);
}

}  // namespace

base::result<capability_sets> read_capabilities() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  capability_data data = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return base::last_error();
  }
  return capability_sets{join(data[0].effective, data[1].effective),
                         join(data[0].permitted, data[1].permitted),
                         join(data[0].inheritable, data[1].inheritable)};
}

base::result<void> write_capabilities(const capability_sets& sets) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  capability_data data = {};
  data[0] = {low_half(sets.effective), low_half(sets.permitted), low_half(sets.inheritable)};
  data[1] = {high_half(sets.effective), high_half(sets.permitted), high_half(sets.inheritable)};
  if (::syscall(SYS_capset, &header, data) != 0) {
    return base::last_error();
  }
  return {};
}

base::result<credentials> read_credentials() {
  credentials start;
  if (::getresuid(&start.uid, &start.euid, &start.suid) != 0 ||
      ::getresgid(&start.gid, &start.egid, &start.sgid) != 0) {
    return base::last_error();
  }
  const auto sets = read_capabilities();
  if (!sets) {
    return sets.error();
  }
  start.capabilities = *sets;
  return start;
}

privilege_mode decide_privilege_mode(const credentials& start) {
  const bool own_ids = start.euid == start.uid && start.suid == start.uid &&
                       start.egid == start.gid && start.sgid == start.gid;
  if (!own_ids) {
    return privilege_mode::restricted;
  }
  if (start.uid == 0) {
    return privilege_mode::root;
  }
  const capability_sets& held = start.capabilities;
  return (held.effective | held.permitted) != 0 ? privilege_mode::restricted
                                                : privilege_mode::plain;
}

bool ptrace_switch::permits_ptrace() const { return (lowered_.permitted & PTRACE_BIT) != 0; }

bool ptrace_switch::raise() const {
  capability_sets raised = lowered_;
  raised.effective |= PTRACE_BIT;
  return write_capabilities(raised).has_value();
}

void ptrace_switch::lower() const {
  if (!write_capabilities(lowered_)) {
    // Lowering a capability is always allowed; if the kernel says otherwise, nothing the
    // helper does next can be trusted to run as the plain user.
    base::abort_with_message("kx_linux_compat: cannot lower CAP_SYS_PTRACE\n");
  }
}

base::result<ptrace_switch> enter_restricted_mode() {
  uid_t uid = 0, euid = 0, suid = 0;
  gid_t gid = 0, egid = 0, sgid = 0;
  if (::getresuid(&uid, &euid, &suid) != 0 || ::getresgid(&gid, &egid, &sgid) != 0) {
    return base::last_error();
  }
  // The file system ids follow the effective ones.
  if ((egid != gid || sgid != gid) && ::setresgid(gid, gid, gid) != 0) {
    return base::last_error();
  }
  if (euid != uid || suid != uid) {
    // Leaving effective uid 0 would empty the permitted set too, unless it is kept.
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
      return base::last_error();
    }
  }
  const auto current = read_capabilities();
  if (!current) {
    return current.error();
  }
  // Ambient capabilities must be permitted and inheritable, so emptying the inheritable set
  // clears them too.
  const capability_sets lowered = {0, current->permitted & PTRACE_BIT, 0};
  if (auto written = write_capabilities(lowered); !written) {
    return written.error();
  }
  return ptrace_switch(lowered);
}

base::result<std::size_t> read_memory_checked(const ptrace_switch& ptrace,
                                              std::string_view proc_root, std::uint32_t pid,
                                              std::uint64_t address, std::span<std::uint8_t> into,
                                              memory_count count, memory_read read) {
  if (into.empty()) {
    // process_vm_readv reads nothing and checks nothing for an empty range, not even the pid.
    return std::size_t{0};
  }
  const std::string path = procfs::proc_path(proc_root, pid, "");
  // Bound to the process found now: once it has gone, nothing opens through this descriptor,
  // even if another process gets its pid.
  const base::unique_fd dir(base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!dir.is_open()) {
    return base::sys_error{as_read_error(errno)};
  }
  const bool raised = ptrace.raise();
  const base::unique_fd memory(base::retry_on_eintr(
      [&] { return ::openat(dir.get(), MEMORY_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }));
  const int open_error = errno;
  if (raised) {
    ptrace.lower();
  }
  // The plain user's check comes after the open, so that it judges the image the descriptor holds
  // or a later one; a later one leaves the descriptor reading nothing.
  if (const int refused = check_readable(dir.get()); refused != 0) {
    return base::sys_error{refused == EPERM ? plain_users_error(pid, address, read) : refused};
  }
  if (!memory.is_open()) {
    // Refused to the capability as well (Yama's scope 3, a security module).
    return base::sys_error{as_read_error(open_error)};
  }
  base::result<std::size_t> readable = base::sys_error{ESRCH};
  if (ptrace.raise()) {
    readable = count(pid, address, into.size());
    ptrace.lower();
  } else {
    // Not permitted after all (a harness, or a changed kernel): what the plain user may read.
    readable = count(pid, address, into.size());
  }
  // The count asked by number, and a thread's number is free again as soon as the thread ends,
  // while its memory lives on in the others: another process, of anyone, may have had the number
  // during the count, and its count would leak where that process has memory. A task that is
  // still there, and still the user's to read, held its number throughout.
  if (const int refused = check_readable(dir.get()); refused != 0) {
    return base::sys_error{refused == EPERM ? plain_users_error(pid, address, read) : refused};
  }
  return read_through(memory.get(), address, into, readable);
}

}  // namespace kx::compat
