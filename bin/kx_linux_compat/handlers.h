#pragma once

#include "bin/kx_linux_compat/request_loop.h"

namespace kx::compat {

// The opcode handlers. Each decodes its own argument block, does its work and encodes its reply
// without flushing. A failure is a cut-short argument block or a failed write: either ends the
// conversation. Failures of the work itself are part of the reply and count as success.
using handler = protocol::stream_result<>(protocol::buffered_reader& in,
                                          protocol::buffered_writer& out,
                                          const request_context& context);

handler handle_read_memory;
handler handle_find_processes;
handler handle_list_regions;
handler handle_get_wine_prefix;
handler handle_find_log_file;

}  // namespace kx::compat
