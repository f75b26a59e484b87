#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/buffered_reader.h"
#include "protocol/buffered_writer.h"

namespace kx::server {

// What the loop lends to every handler for the length of one request.
struct request_context {
  // Root of the /proc tree to read; the helper passes "/proc", tests a tree of their own.
  std::string_view proc_root;
  // The transfer buffer of ReadMemory, MAX_TRANSFER bytes, reused by every read.
  std::span<std::uint8_t> transfer;
};

// Serves requests until the conversation ends: input ends or fails, an opcode above 4 arrives, an
// argument block is cut short, or a write or flush fails. Flushes once after every reply.
void serve_requests(protocol::buffered_reader& in, protocol::buffered_writer& out,
                    const request_context& context);

}  // namespace kx::server
