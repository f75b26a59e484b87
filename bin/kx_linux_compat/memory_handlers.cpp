#include <algorithm>
#include <span>

#include "bin/kx_linux_compat/handlers.h"
#include "memory/read_memory.h"
#include "procfs/maps.h"
#include "protocol/messages.h"

namespace kx::compat {

protocol::stream_result<> handle_read_memory(protocol::buffered_reader& in,
                                             protocol::buffered_writer& out,
                                             const request_context& context) {
  const auto request = protocol::read_arguments<protocol::read_memory_request>(in);
  if (!request) {
    return request.error();
  }
  const std::size_t wanted = std::min(request->length, protocol::MAX_TRANSFER);
  const std::span<std::uint8_t> into = context.transfer.first(wanted);
  const auto count = context.ptrace != nullptr
                         ? read_memory_checked(*context.ptrace, context.proc_root, request->pid,
                                               request->address, into)
                         : memory::read_process_memory(request->pid, request->address, into);
  if (!count) {
    return protocol::encode_read_memory_failure(out,
                                                static_cast<std::uint32_t>(count.error().number));
  }
  // Only the bytes this call wrote leave; the rest of the buffer may hold an earlier read.
  return protocol::encode_read_memory_reply(out, context.transfer.first(*count));
}

protocol::stream_result<> handle_list_regions(protocol::buffered_reader& in,
                                              protocol::buffered_writer& out,
                                              const request_context& context) {
  const auto request = protocol::read_arguments<protocol::list_regions_request>(in);
  if (!request) {
    return request.error();
  }
  // In the restricted mode the capability is lowered here, so the kernel decides whether the
  // plain user may read the map, and answers a missing process with its own ENOENT.
  const auto regions =
      procfs::list_regions(context.proc_root, request->pid, request->include_large);
  if (!regions) {
    // The wire has no word for "not UTF-8": such a failure carries no errno, so 0.
    const procfs::maps_error& error = regions.error();
    return protocol::encode_list_regions_failure(out,
                                                 error.what == procfs::maps_error::kind::not_utf8
                                                     ? 0
                                                     : static_cast<std::uint32_t>(error.number));
  }
  return protocol::encode_list_regions_reply(out, std::span<const procfs::region>(*regions));
}

}  // namespace kx::compat
