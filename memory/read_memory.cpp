#include "memory/read_memory.h"

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

namespace kx::memory {
namespace {

constexpr std::size_t SCRATCH_SIZE = 4096;
// One call covers IOV_MAX local pieces, all of them the same scratch page.
constexpr std::size_t PIECES = IOV_MAX;

pid_t as_kernel_pid(std::uint32_t pid) { return static_cast<pid_t>(pid); }

void* as_remote(std::uint64_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

base::result<std::size_t> read_process_memory(std::uint32_t pid, std::uint64_t address,
                                              std::span<std::uint8_t> into) {
  const iovec local = {into.data(), into.size()};
  const iovec remote = {as_remote(address), into.size()};
  const ssize_t n = ::process_vm_readv(as_kernel_pid(pid), &local, 1, &remote, 1, 0);
  if (n < 0) {
    return base::last_error();
  }
  return static_cast<std::size_t>(n);
}

base::result<std::size_t> count_readable(std::uint32_t pid, std::uint64_t address,
                                         std::size_t length) {
  alignas(SCRATCH_SIZE) std::array<std::uint8_t, SCRATCH_SIZE> scratch;
  std::array<iovec, PIECES> local;
  std::size_t counted = 0;
  // process_vm_readv gives up at the first page it cannot read and reports what it read before,
  // so a range in several calls counts the same as in one.
  do {
    const std::size_t asked = std::min(length - counted, SCRATCH_SIZE * PIECES);
    const std::size_t pieces = std::max<std::size_t>(1, (asked + SCRATCH_SIZE - 1) / SCRATCH_SIZE);
    for (std::size_t i = 0; i < pieces; ++i) {
      local[i] = {scratch.data(),
                  std::min(SCRATCH_SIZE, asked - std::min(asked, i * SCRATCH_SIZE))};
    }
    const iovec remote = {as_remote(address + counted), asked};
    const ssize_t n = ::process_vm_readv(as_kernel_pid(pid), local.data(), pieces, &remote, 1, 0);
    if (n < 0) {
      if (counted > 0) {
        return counted;
      }
      return base::last_error();
    }
    counted += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < asked) {
      return counted;
    }
  } while (counted < length);
  return counted;
}

}  // namespace kx::memory
