#pragma once

// The helper's confinement once its Hello is out and its transfer buffer is allocated: from then
// on it reads requests, /proc and memory, and writes replies, and nothing else.

#include <cerrno>

#include "base/result.h"

namespace kx::compat {

// The errno every system call outside the filter's table fails with. An unexpected call in a
// legitimate path shows as a failed request, not as a killed helper.
inline constexpr int REFUSED_CALL_ERRNO = EPERM;

// Confines this process for the rest of its life: sets no_new_privs (no exec can grant anything
// again), then, with `install_filter`, the system call filter: it lets through the calls of its
// table (sandbox.cpp; written for the helper's one thread, so signals go only to the process
// itself), with arguments pinned where they matter, and makes every other call, and every call of
// another architecture or ABI, fail with REFUSED_CALL_ERRNO. The errno when the kernel refuses
// either step.
base::result<void> enter_sandbox(bool install_filter);

}  // namespace kx::compat
