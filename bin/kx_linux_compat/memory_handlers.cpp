#include <algorithm>
#include <cerrno>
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
  const owner_check access(context, request->pid);
  if (access.refused()) {
    return protocol::encode_read_memory_failure(out, EPERM);
  }
  const std::size_t wanted = std::min(request->length, protocol::MAX_TRANSFER);
  const auto count =
      memory::read_process_memory(request->pid, request->address, context.transfer.first(wanted));
  if (!count) {
    return protocol::encode_read_memory_failure(out,
                                                static_cast<std::uint32_t>(count.error().number));
  }
  if (!access.confirmed()) {
    return protocol::encode_read_memory_failure(out, EPERM);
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
  const owner_check access(context, request->pid);
  if (access.refused()) {
    return protocol::encode_list_regions_failure(out, EPERM);
  }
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
  if (!access.confirmed()) {
    return protocol::encode_list_regions_failure(out, EPERM);
  }
  return protocol::encode_list_regions_reply(out, std::span<const procfs::region>(*regions));
}

}  // namespace kx::compat
