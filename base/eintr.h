#pragma once

#include <cerrno>

namespace kx::base {

// Repeats a system call for as long as a signal interrupts it: `call` returns -1 with errno
// EINTR for that. Never wrap close() in it: on Linux the descriptor is gone even then.
template <typename F>
auto retry_on_eintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace kx::base
