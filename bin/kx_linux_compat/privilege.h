#pragma once

// The capability that lets the helper read memory, held for as short a time as it can be.
//
// A helper that runs for a user who is not root with any capability (a file capability gives it
// that), or with ids that differ from the user's (a set-user-ID or set-group-ID install), runs in
// the restricted mode: right after start-up it takes up the user's ids and keeps CAP_SYS_PTRACE
// in its permitted set only, so every /proc read is made as the plain user and the kernel applies
// its own rules (uids, gids, dumpability, security modules, hidepid). Which mode it runs in is
// decided from capget and getresuid/getresgid alone, never from text a caller can influence. The
// capability is raised only to open a target's memory file, whose descriptor stays bound to the
// program image it was opened on, and the plain user's check follows before anything is read.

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

// This process's ids and capabilities at start-up, as the kernel reports them.
struct credentials {
  uid_t uid = 0, euid = 0, suid = 0;
  gid_t gid = 0, egid = 0, sgid = 0;
  capability_sets capabilities;
};

// getresuid, getresgid and capget; the errno of the first that failed.
base::result<credentials> read_credentials();

enum class privilege_mode : std::uint8_t {
  root,        // every id 0: reads whatever root may read
  plain,       // a user's own ids and no capability: the kernel decides alone
  restricted,  // anything else: the user's ids, CAP_SYS_PTRACE only lifting the read
};

// The mode for `start`: restricted when the effective or saved ids differ from the real ones, or
// when a real uid other than 0 holds any capability.
privilege_mode decide_privilege_mode(const credentials& start);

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
  // Whether the lowered sets still permit CAP_SYS_PTRACE, so that raise() can succeed.
  bool permits_ptrace() const;

 private:
  capability_sets lowered_;
};

// Start-up of the restricted mode. Takes up the real user's ids as effective, saved and file
// system ids too (they differ only when the file was installed set-user-ID or set-group-ID, and
// then /proc would be read as its owner), then drops every capability but CAP_SYS_PTRACE and
// keeps that one in the permitted set only: the effective, inheritable and (with them) ambient
// sets end up empty. The switch for the reads, or the errno of the step that failed.
base::result<ptrace_switch> enter_restricted_mode();

// ReadMemory in the restricted mode, into `into`, bound to the program image that the kernel let
// the plain user read:
//   1. opens the target's directory "{proc_root}/{pid}" as the plain user;
//   2. with the capability raised for that one call, opens "mem" through it: the descriptor is
//      bound to the image the process runs now, and reads nothing once it executes another;
//   3. with the capability lowered, reads the "root" link through the directory: the kernel's
//      PTRACE_MODE_READ check of the plain user, the one that guards the memory map too;
//   4. with the capability raised, asks `count` how much process_vm_readv would read, since the
//      memory file also reads pages the process has made inaccessible;
//   5. with the capability lowered, preads the bytes through the memory descriptor.
// Nothing is read through the descriptor unless the check of step 3 passed after it was opened.
// Errors are those process_vm_readv gives: ESRCH for a process that does not exist or has gone
// (or executed another program meanwhile), EPERM for one the user may not read (ESRCH if it has no
// memory, as the kernel says to the plain user), EFAULT for a range that starts in memory that
// cannot be read. `count` is memory::count_readable and `read` process_vm_readv, but in tests.
using memory_count = base::result<std::size_t> (*)(std::uint32_t pid, std::uint64_t address,
                                                   std::size_t length);
using memory_read = base::result<std::size_t> (*)(std::uint32_t pid, std::uint64_t address,
                                                  std::span<std::uint8_t> into);
base::result<std::size_t> read_memory_checked(const ptrace_switch& ptrace,
                                              std::string_view proc_root, std::uint32_t pid,
                                              std::uint64_t address, std::span<std::uint8_t> into,
                                              memory_count count = memory::count_readable,
                                              memory_read read = memory::read_process_memory);

}  // namespace kx::compat
