#include "bin/kx_linux_compat/handlers.h"

namespace kx::server {

// Placeholders until the discovery readers exist: they end the conversation like an unknown opcode.
bool handle_find_processes(protocol::buffered_reader&, protocol::buffered_writer&,
                           const request_context&) {
  return false;
}
bool handle_get_wine_prefix(protocol::buffered_reader&, protocol::buffered_writer&,
                            const request_context&) {
  return false;
}
bool handle_find_log_file(protocol::buffered_reader&, protocol::buffered_writer&,
                          const request_context&) {
  return false;
}

}  // namespace kx::server
