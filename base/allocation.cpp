/*
 * Writes a fatal message to standard error with raw write() calls and then aborts, so nothing is
 * allocated on the way. abort_allocation_failure builds its text in a stack buffer and passes it
 * to abort_with_message.
 */
#include "base/allocation.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/eintr.h"

namespace kx::base {

void abort_with_message(std::string_view message) noexcept {
  while (!message.empty()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(STDERR_FILENO, message.data(), message.size()); });
    // A write that fails for good or writes nothing ends the loop, so abort() still follows.
    if (n <= 0) {
      break;
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  std::abort();
}

void abort_allocation_failure(std::size_t bytes) noexcept {
  // No allocation here: the heap is what just failed.
  char message[80];
  constexpr std::string_view HEAD = "memory allocation of ";
  constexpr std::string_view TAIL = " bytes failed\n";
  char* out = message;
  std::memcpy(out, HEAD.data(), HEAD.size());
  out += HEAD.size();
  // The bound leaves room for TAIL. The 21 head bytes, at most 20 digits of a 64-bit size and 14
  // tail bytes fit in 80.
  out = std::to_chars(out, message + sizeof message - TAIL.size(), bytes).ptr;
  std::memcpy(out, TAIL.data(), TAIL.size());
  out += TAIL.size();
  abort_with_message({message, static_cast<std::size_t>(out - message)});
}

}  // namespace kx::base
