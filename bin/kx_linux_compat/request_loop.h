#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"

namespace kx::compat {

// What the loop lends to every handler for the length of one request.
struct request_context {
  // Root of the /proc tree to read; the helper passes "/proc", tests a tree of their own.
  std::string_view proc_root;
  // The transfer buffer of ReadMemory, MAX_TRANSFER bytes, reused by every read.
  std::span<std::uint8_t> transfer;
  // Set when the helper holds CAP_SYS_PTRACE but runs for a user who is not root: only processes
  // whose real, effective and saved uids are all this uid are served, so the capability cannot
  // be used to inspect other users' processes.
  std::optional<uid_t> owner_uid;
};

// Serves requests until the conversation ends: input ends or fails, an opcode above 4 arrives, an
// argument block is cut short, or a write or flush fails. Flushes once after every reply. Waits
// for requests with the reader's poll_then_block.
void serve_requests(protocol::buffered_reader& in, protocol::buffered_writer& out,
                    const request_context& context);

}  // namespace kx::compat
