#include "bin/kx_linux_compat/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Why there is no Landlock ruleset here, although it would confine file access better than the
// filter can: a process in a Landlock domain may only ptrace processes in the same or a nested
// domain, and process_vm_readv is a ptrace access. Once landlocked, the helper could read the
// memory of no process outside its own domain, the game's included.

namespace kx::compat {
namespace {

#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t ARCHITECTURE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t ARCHITECTURE = AUDIT_ARCH_AARCH64;
#else
#error "the system call filter knows no numbers for this architecture"
#endif

// What the filter checks of a call's arguments, besides its number.
enum class pin : std::uint8_t {
  none,              // any arguments
  standard_output,   // the descriptor is 1 or 2
  read_only,         // the open flags ask for reading and nothing else
  not_executable,    // the memory protection lacks PROT_EXEC
  self,              // the process id is the helper's own
  self_thread,       // the thread group and the thread are the helper's own (it has one thread)
  descriptor_flags,  // the fcntl command reads the open flags or reads or sets close-on-exec
};

struct allowed_call {
  long number;
  pin check;
  unsigned argument;  // the argument that `check` looks at; self_thread looks at the next too
  std::string_view reason;
};

// Everything the helper calls after start-up, and why. The filter tries the entries in order, so
// the calls of every request come first; the kernel skips the filter altogether for calls that
// it lets through whatever their arguments.
constexpr allowed_call ALLOWED_CALLS[] = {
    {__NR_writev, pin::standard_output, 0, "replies: buffered fields and memory in one call"},
    {__NR_write, pin::standard_output, 0, "replies; the message before an abort (fd 2)"},
    {__NR_read, pin::none, 0, "requests on standard input; /proc files"},
    {__NR_process_vm_readv, pin::none, 0, "ReadMemory"},
    {__NR_openat, pin::read_only, 2, "/proc files and directories, for reading"},
    {__NR_close, pin::none, 0, "descriptors of /proc files"},
    {__NR_capset, pin::none, 0, "raising CAP_SYS_PTRACE for one read and lowering it"},
    {__NR_capget, pin::none, 0, "the capability sets"},
    {__NR_pread64, pin::none, 0, "ReadMemory in the restricted mode: the target's memory file"},
    {__NR_getdents64, pin::none, 0, "listing /proc and /proc/PID/fd"},
    {__NR_fcntl, pin::descriptor_flags, 1,
     "fdopendir: the directory open for reading? close-on-exec"},
    {__NR_readlinkat, pin::none, 0, "links in /proc/PID/fd"},
    {__NR_newfstatat, pin::none, 0, "FindLogFile: is the file regular; fstat of an open file"},
    {__NR_fstat, pin::none, 0, "the size and kind of an open file"},
    {__NR_statx, pin::none, 0, "file status, the newer call"},
#ifdef __NR_poll
    {__NR_poll, pin::none, 0, "waiting for the next request"},
#endif
    {__NR_ppoll, pin::none, 0, "waiting for the next request"},
    {__NR_sched_yield, pin::none, 0, "waiting for the next request without sleeping"},
    {__NR_clock_gettime, pin::none, 0, "timing the wait (when the vDSO cannot)"},
    {__NR_clock_nanosleep, pin::none, 0, "sleeping while waiting"},
    {__NR_nanosleep, pin::none, 0, "sleeping while waiting"},
    {__NR_restart_syscall, pin::none, 0, "the kernel resumes an interrupted sleep with it"},
    {__NR_brk, pin::none, 0, "malloc"},
    {__NR_mmap, pin::not_executable, 2, "malloc, large blocks; never executable"},
    {__NR_munmap, pin::none, 0, "free"},
    {__NR_mremap, pin::none, 0, "realloc of large blocks"},
    {__NR_madvise, pin::none, 0, "free returning memory to the kernel"},
    {__NR_mprotect, pin::not_executable, 2, "malloc's heaps; never executable"},
    {__NR_rt_sigprocmask, pin::none, 0, "abort, raise"},
    {__NR_rt_sigaction, pin::none, 0, "abort resets the SIGABRT handler"},
    {__NR_getpid, pin::none, 0, "raise, to signal itself"},
    {__NR_gettid, pin::none, 0, "raise, to signal itself"},
    {__NR_tgkill, pin::self_thread, 0, "raise and abort: SIGABRT to the helper only"},
    {__NR_kill, pin::self, 0, "a signal to the helper only"},
    {__NR_rt_sigreturn, pin::none, 0, "return from a signal handler"},
    {__NR_exit_group, pin::none, 0, "the end of the conversation"},
    {__NR_exit, pin::none, 0, "the end of the conversation"},
};

// Open flags allowed besides the access mode, which must be O_RDONLY (0): O_WRONLY, O_RDWR,
// O_CREAT, O_TRUNC, O_APPEND, O_PATH and O_TMPFILE all fall outside.
constexpr std::uint32_t READ_ONLY_OPEN_FLAGS = O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
static_assert(O_RDONLY == 0);

constexpr std::uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr std::uint32_t REFUSE = SECCOMP_RET_ERRNO | (REFUSED_CALL_ERRNO & SECCOMP_RET_DATA);

constexpr std::uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);
constexpr std::uint32_t NUMBER_OFFSET = offsetof(seccomp_data, nr);

// Offset of the low 32 bits of an argument. The arguments pinned here are int or unsigned int
// in the kernel, which ignores the high bits, or, for the protection, keep PROT_EXEC low.
constexpr std::uint32_t argument_offset(unsigned argument) {
  const std::uint32_t low_half = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    sizeof(std::uint64_t) * argument + low_half);
}

class program {
 public:
  void load(std::uint32_t offset) { add(BPF_LD | BPF_W | BPF_ABS, offset); }
  void ret(std::uint32_t action) { add(BPF_RET | BPF_K, action); }
  // Each skips `skip` instructions when the accumulator does (or does not) equal `value`, or has
  // any (or none) of `bits`, and goes on with the next instruction otherwise.
  void jump_unless_equal(std::uint32_t value, std::uint8_t skip) {
    add(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
  }
  void jump_if_equal(std::uint32_t value, std::uint8_t skip) {
    add(BPF_JMP | BPF_JEQ | BPF_K, value, skip, 0);
  }
  void jump_if_any(std::uint32_t bits, std::uint8_t skip) {
    add(BPF_JMP | BPF_JSET | BPF_K, bits, skip, 0);
  }
  void jump_unless_any(std::uint32_t bits, std::uint8_t skip) {
    add(BPF_JMP | BPF_JSET | BPF_K, bits, 0, skip);
  }

  void append(const program& other) {
    code_.insert(code_.end(), other.code_.begin(), other.code_.end());
  }
  std::size_t size() const { return code_.size(); }
  std::vector<sock_filter> take() { return std::move(code_); }

 private:
  void add(std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    code_.push_back(sock_filter{code, jt, jf, k});
  }
  std::vector<sock_filter> code_;
};

void add_check(program& p, const allowed_call& call, pid_t self) {
  const auto own = static_cast<std::uint32_t>(self);
  switch (call.check) {
    case pin::none:
      p.ret(ALLOW);
      return;
    case pin::standard_output:
      p.load(argument_offset(call.argument));
      p.jump_if_equal(STDOUT_FILENO, 2);
      p.jump_if_equal(STDERR_FILENO, 1);
      p.ret(REFUSE);
      p.ret(ALLOW);
      return;
    case pin::read_only:
      p.load(argument_offset(call.argument));
      p.jump_if_any(~READ_ONLY_OPEN_FLAGS, 1);
      p.ret(ALLOW);
      p.ret(REFUSE);
      return;
    case pin::not_executable:
      p.load(argument_offset(call.argument));
      p.jump_if_any(PROT_EXEC, 1);
      p.ret(ALLOW);
      p.ret(REFUSE);
      return;
    case pin::self:
      p.load(argument_offset(call.argument));
      p.jump_if_equal(own, 1);
      p.ret(REFUSE);
      p.ret(ALLOW);
      return;
    case pin::descriptor_flags:
      p.load(argument_offset(call.argument));
      p.jump_if_equal(F_GETFL, 3);
      p.jump_if_equal(F_GETFD, 2);
      p.jump_if_equal(F_SETFD, 1);
      p.ret(REFUSE);
      p.ret(ALLOW);
      return;
    case pin::self_thread:
      p.load(argument_offset(call.argument));
      p.jump_unless_equal(own, 2);
      p.load(argument_offset(call.argument + 1));
      p.jump_if_equal(own, 1);
      p.ret(REFUSE);
      p.ret(ALLOW);
      return;
  }
}

// The filter's program for the process `self`.
std::vector<sock_filter> build_system_call_filter(pid_t self) {
  program p;
  // Numbers mean other calls under another architecture's (or ABI's) convention.
  p.load(ARCH_OFFSET);
  p.jump_if_equal(ARCHITECTURE, 1);
  p.ret(REFUSE);
  p.load(NUMBER_OFFSET);
#if defined(__x86_64__)
  // The x32 ABI shares the architecture and marks its numbers with this bit.
  p.jump_unless_any(__X32_SYSCALL_BIT, 1);
  p.ret(REFUSE);
#endif
  for (const allowed_call& call : ALLOWED_CALLS) {
    // Each entry's check ends in a return, so a call with another number skips it whole.
    program check;
    add_check(check, call, self);
    p.jump_unless_equal(static_cast<std::uint32_t>(call.number),
                        static_cast<std::uint8_t>(check.size()));
    p.append(check);
  }
  p.ret(REFUSE);
  return p.take();
}

}  // namespace

base::result<void> enter_sandbox(bool install_filter) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::last_error();
  }
  if (!install_filter) {
    return {};
  }
  std::vector<sock_filter> code = build_system_call_filter(::getpid());
  const sock_fprog filter = {static_cast<unsigned short>(code.size()), code.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return base::last_error();
  }
  return {};
}

}  // namespace kx::compat
