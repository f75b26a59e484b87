#include "memory/read_memory.h"

#include <sys/uio.h>

namespace kx::memory {

base::result<std::size_t> read_process_memory(std::uint32_t pid, std::uint64_t address,
                                              std::span<std::uint8_t> into) {
  const iovec local = {into.data(), into.size()};
  const iovec remote = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), into.size()};
  const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0);
  if (n < 0) {
    return base::last_error();
  }
  return static_cast<std::size_t>(n);
}

}  // namespace kx::memory
