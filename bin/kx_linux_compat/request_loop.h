#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "bin/kx_linux_compat/privilege.h"
#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"

namespace kx::compat {

// What the loop lends to every handler for the length of one request.
struct request_context {
  // Root of the /proc tree to read; the helper passes "/proc", tests a tree of their own.
  std::string_view proc_root;
  // The transfer buffer of ReadMemory, MAX_TRANSFER bytes, reused by every read.
  std::span<std::uint8_t> transfer;
  // Set in the restricted mode (the helper holds CAP_SYS_PTRACE, in its permitted set only, for
  // a user who is not root): ReadMemory raises the capability through it only around the read of
  // a target that the kernel lets the plain user read (read_memory_checked). Null: every read is
  // made with what the helper holds, as root or as a user without the capability.
  const ptrace_switch* ptrace = nullptr;
};

// Serves requests until the conversation ends: input ends or fails, an opcode above 4 arrives, an
// argument block is cut short, or a write or flush fails. Flushes once after every reply. Waits
// for requests with the reader's poll_then_block.
void serve_requests(protocol::buffered_reader& in, protocol::buffered_writer& out,
                    const request_context& context);

}  // namespace kx::compat
