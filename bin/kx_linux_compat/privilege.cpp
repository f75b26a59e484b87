#include "bin/kx_linux_compat/privilege.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

bool is_restricted_mode(bool ptrace_capable, uid_t real_uid) {
  return ptrace_capable && real_uid != 0;
}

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
                                              memory_read read) {
  const std::string path = procfs::proc_path(proc_root, pid, "");
  // Bound to the process found now: once it has gone, nothing opens through this descriptor,
  // even if another process gets its pid.
  const base::unique_fd dir(base::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW); }));
  if (!dir.is_open()) {
    return base::sys_error{as_read_error(errno)};
  }
  if (const int refused = check_readable(dir.get()); refused != 0) {
    return base::sys_error{refused == EPERM ? plain_users_error(pid, address, read) : refused};
  }
  base::result<std::size_t> outcome = base::sys_error{ESRCH};
  if (ptrace.raise()) {
    outcome = read(pid, address, into);
    ptrace.lower();
  } else {
    // Not permitted after all (a harness, or a changed kernel): the plain user's read.
    outcome = read(pid, address, into);
  }
  // The process checked may have gone and its pid been reused, or it may have executed a program
  // the user may not read, since the first check: neither its bytes nor its errno may leave then.
  if (const int refused = check_readable(dir.get()); refused != 0) {
    return base::sys_error{refused};
  }
  return outcome;
}

}  // namespace kx::compat
