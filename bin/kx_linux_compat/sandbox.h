#pragma once

// The helper's confinement once its Hello is out and its transfer buffer is allocated: from then
// on it reads requests, /proc and memory, and writes replies, and nothing else.

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

#include "base/result.h"

namespace kx::compat {

// The errno every system call outside the filter's table fails with. An unexpected call in a
// legitimate path shows as a failed request, not as a killed helper.
inline constexpr int REFUSED_CALL_ERRNO = EPERM;

// The seccomp program of the filter for a process whose id is `self`: it lets through the calls
// of its table (sandbox.cpp; written for the helper's one thread, so signals go only to `self`),
// with arguments pinned where they matter, and makes every other call, and every call of another
// architecture or ABI, fail with REFUSED_CALL_ERRNO.
std::vector<sock_filter> build_system_call_filter(pid_t self);

// Confines this process for the rest of its life: sets no_new_privs (no exec can grant anything
// again), then, with `install_filter`, the system call filter. The errno when the kernel refuses
// either step.
base::result<void> enter_sandbox(bool install_filter);

}  // namespace kx::compat
