#pragma once

#include <cstddef>

namespace kx::base {

// Writes "memory allocation of {bytes} bytes failed" and a line break to standard error, then
// aborts. Every allocation of the helper that fails ends here.
[[noreturn]] void abort_allocation_failure(std::size_t bytes) noexcept;

}  // namespace kx::base
