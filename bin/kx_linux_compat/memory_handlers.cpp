#include <algorithm>
#include <cerrno>
#include <span>

#include "bin/kx_linux_compat/handlers.h"
#include "memory/read_memory.h"
#include "procfs/maps.h"
#include "protocol/wire.h"

namespace kx::server {
namespace {

bool write_read_failure(protocol::buffered_writer& out, int error_number) {
  return out.write_u32_le(protocol::READ_FAILED) &&
         out.write_u32_le(static_cast<std::uint32_t>(error_number));
}

bool write_list_failure(protocol::buffered_writer& out, int error_number) {
  return out.write_u8(0) && out.write_u32_le(static_cast<std::uint32_t>(error_number));
}

}  // namespace

bool handle_read_memory(protocol::buffered_reader& in, protocol::buffered_writer& out,
                        const request_context& context) {
  std::uint8_t args[16];
  if (!in.read_exact(args)) {
    return false;
  }
  const std::span<const std::uint8_t, 16> block(args);
  const std::uint32_t pid = protocol::load_u32_le(block.subspan<0, 4>());
  const std::uint64_t address = protocol::load_u64_le(block.subspan<4, 8>());
  const std::uint32_t length = protocol::load_u32_le(block.subspan<12, 4>());

  const target_access access(context, pid);
  if (access.refused()) {
    return write_read_failure(out, EPERM);
  }
  const std::size_t wanted = std::min(length, protocol::MAX_TRANSFER);
  const auto count = memory::read_process_memory(pid, address, context.transfer.first(wanted));
  if (!count) {
    return write_read_failure(out, count.error());
  }
  if (!access.confirmed()) {
    return write_read_failure(out, EPERM);
  }
  // Only the bytes this call wrote leave; the rest of the buffer may hold an earlier read.
  return out.write_u32_le(static_cast<std::uint32_t>(*count)) &&
         (*count == 0 || out.write_bytes(context.transfer.first(*count)));
}

bool handle_list_regions(protocol::buffered_reader& in, protocol::buffered_writer& out,
                         const request_context& context) {
  std::uint8_t args[5];
  if (!in.read_exact(args)) {
    return false;
  }
  const std::uint32_t pid = protocol::load_u32_le(std::span(args).first<4>());
  const target_access access(context, pid);
  if (access.refused()) {
    return write_list_failure(out, EPERM);
  }
  const auto regions = procfs::list_regions(context.proc_root, pid, args[4]);
  if (!regions) {
    return write_list_failure(out, regions.error());
  }
  if (!access.confirmed()) {
    return write_list_failure(out, EPERM);
  }
  if (!out.write_u8(1) || !out.write_u32_le(static_cast<std::uint32_t>(regions->size()))) {
    return false;
  }
  for (const procfs::region& r : *regions) {
    if (!out.write_u64_le(r.start) || !out.write_u64_le(r.size)) {
      return false;
    }
  }
  return true;
}

}  // namespace kx::server
