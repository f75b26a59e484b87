#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace kx::memory {

// Copies target memory at `address` into `into` with one process_vm_readv call; the whole span
// is asked for. `pid` reaches the kernel with its 32 bits unchanged, so values of 2^31 and more
// become negative pids and are refused there. Returns the count actually read, which is smaller
// than asked when the range runs into unreadable memory, or the errno of the failed call.
base::result<std::size_t> read_process_memory(std::uint32_t pid, std::uint64_t address,
                                              std::span<std::uint8_t> into);

// How many bytes read_process_memory would read of `length` bytes at `address`, or its errno,
// without keeping any: the bytes pass through one page of scratch memory, so the cost is the
// kernel's walk of the range and not a copy into a large buffer.
base::result<std::size_t> count_readable(std::uint32_t pid, std::uint64_t address,
                                         std::size_t length);

}  // namespace kx::memory
