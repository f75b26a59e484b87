#include "bin/kx_linux_compat/request_loop.h"

#include <array>
#include <cstdint>

#include "bin/kx_linux_compat/handlers.h"
#include "protocol/wire.h"

namespace kx::compat {
namespace {

// Indexed by opcode value.
constexpr std::array<handler*, protocol::OPCODE_COUNT> HANDLERS = {
    handle_read_memory,      // ReadMemory
    handle_find_processes,   // FindProcesses
    handle_list_regions,     // ListRegions
    handle_get_wine_prefix,  // GetWinePrefix
    handle_find_log_file,    // FindLogFile
};

}  // namespace

void serve_requests(protocol::buffered_reader& in, protocol::buffered_writer& out,
                    const request_context& context) {
  // A host that follows pointers sends its next request a few microseconds after each reply;
  // polling briefly for it spares the wake-up of a blocked helper, which across CPUs costs more
  // than the request itself. An idle host leaves the helper blocked in read(), using no CPU.
  in.set_input_wait(protocol::buffered_reader::input_wait::poll_then_block);
  for (;;) {
    std::uint8_t opcode[1];
    if (!in.read_exact(opcode) || !protocol::to_opcode(opcode[0])) {
      return;
    }
    if (!HANDLERS[opcode[0]](in, out, context) || !out.flush()) {
      return;
    }
  }
}

}  // namespace kx::compat
