#pragma once

#include <cstddef>
#include <string_view>

namespace kx::base {

// Writes `message` whole to standard error, then aborts. For the few failures after which the
// helper must not go on; it allocates nothing.
[[noreturn]] void abort_with_message(std::string_view message) noexcept;

// Writes "memory allocation of {bytes} bytes failed" and a line break to standard error, then
// aborts. Every allocation of the helper that fails ends here.
[[noreturn]] void abort_allocation_failure(std::size_t bytes) noexcept;

}  // namespace kx::base
