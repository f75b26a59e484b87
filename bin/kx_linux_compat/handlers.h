#pragma once

#include "bin/kx_linux_compat/request_loop.h"

namespace kx::server {

// The opcode handlers. Each reads its own argument block with exact reads, does its work and
// writes its reply field by field without flushing. False when the argument block was cut short
// or a write failed: either ends the conversation. Failures of the work itself are part of the
// reply and return true.
using handler = bool(protocol::buffered_reader& in, protocol::buffered_writer& out,
                     const request_context& context);

[[nodiscard]] bool handle_read_memory(protocol::buffered_reader& in, protocol::buffered_writer& out,
                                      const request_context& context);
[[nodiscard]] bool handle_find_processes(protocol::buffered_reader& in,
                                         protocol::buffered_writer& out,
                                         const request_context& context);
[[nodiscard]] bool handle_list_regions(protocol::buffered_reader& in,
                                       protocol::buffered_writer& out,
                                       const request_context& context);
[[nodiscard]] bool handle_get_wine_prefix(protocol::buffered_reader& in,
                                          protocol::buffered_writer& out,
                                          const request_context& context);
[[nodiscard]] bool handle_find_log_file(protocol::buffered_reader& in,
                                        protocol::buffered_writer& out,
                                        const request_context& context);

}  // namespace kx::server
