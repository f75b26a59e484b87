#pragma once

// The capability that lets the helper read memory, held for as short a time as it can be.
//
// A helper that holds CAP_SYS_PTRACE while running for a user who is not root (a file capability
// gives it that) runs in the restricted mode: right after start-up it keeps the capability in its
// permitted set only, so every /proc read is made as the plain user and the kernel applies its
// own rules (uids, gids, dumpability, security modules, hidepid). The capability is raised only
// around process_vm_readv, for a target that the kernel has just let the plain user read, and
// lowered at once; the target is checked again before anything of the read leaves.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "memory/read_memory.h"
#include "procfs/capabilities.h"

namespace kx::compat {

// Number of CAP_SYS_PTRACE, as capget and capset count capabilities.
inline constexpr unsigned PTRACE_CAPABILITY = procfs::PTRACE_CAPABILITY;

// A process's three capability sets, one bit per capability.
struct capability_sets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  friend bool operator==(const capability_sets&, const capability_sets&) = default;
};

// This process's capability sets; the errno of capget on failure.
base::result<capability_sets> read_capabilities();

// Replaces this process's capability sets; the errno of capset on failure (EPERM when a set
// would gain what the permitted set does not hold).
base::result<void> write_capabilities(const capability_sets& sets);

// Whether a helper whose probe says `ptrace_capable` and whose real uid is `real_uid` runs in the
// restricted mode. Root, and a helper without the capability, do not.
bool is_restricted_mode(bool ptrace_capable, uid_t real_uid);

// Moves CAP_SYS_PTRACE in and out of the effective set around single reads.
class ptrace_switch {
 public:
  // `lowered` are the sets to hold between reads; raise() adds CAP_SYS_PTRACE to their
  // effective set.
  explicit ptrace_switch(const capability_sets& lowered) : lowered_(lowered) {}

  // Raises the capability; false when the kernel refuses, as it does when it is not permitted.
  bool raise() const;
  // Lowers it again. Aborts if the kernel refuses: the helper must not go on holding it.
  void lower() const;

  const capability_sets& lowered() const { return lowered_; }

 private:
  capability_sets lowered_;
};

// Start-up of the restricted mode. Takes up the real user's ids as effective, saved and file
// system ids too (they differ only when the file was installed set-user-ID or set-group-ID, and
// then /proc would be read as its owner), then drops every capability but CAP_SYS_PTRACE and
// keeps that one in the permitted set only: the effective, inheritable and (with them) ambient
// sets end up empty. The switch for the reads, or the errno of the step that failed.
base::result<ptrace_switch> enter_restricted_mode();

// ReadMemory in the restricted mode, into `into`. Opens the target's directory
// "{proc_root}/{pid}" and, with the capability lowered, reads its "root" link through it: the
// kernel's PTRACE_MODE_READ check of the plain user, the one that guards the memory map too. Only
// if that succeeds is the capability raised for the one process_vm_readv call and lowered at once.
// Then the same check is made again through the same directory descriptor, which stays bound to the
// process first found even if the pid is reused; only when it passes too does the outcome of the
// read come back. Errors are those of process_vm_readv: ESRCH for a process that does not exist or
// has gone, EPERM for one the user may not read (ESRCH if it has no memory, as the kernel says to
// the plain user), otherwise the read's own errno. `read` is
// process_vm_readv but in tests.
using memory_read = base::result<std::size_t> (*)(std::uint32_t pid, std::uint64_t address,
                                                  std::span<std::uint8_t> into);
base::result<std::size_t> read_memory_checked(const ptrace_switch& ptrace,
                                              std::string_view proc_root, std::uint32_t pid,
                                              std::uint64_t address, std::span<std::uint8_t> into,
                                              memory_read read = memory::read_process_memory);

}  // namespace kx::compat
