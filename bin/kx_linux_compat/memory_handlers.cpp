#include <algorithm>
#include <span>

#include "bin/kx_linux_compat/handlers.h"
#include "memory/read_memory.h"
#include "procfs/maps.h"
#include "protocol/wire.h"

namespace kx::server {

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

  const std::size_t wanted = std::min(length, protocol::MAX_TRANSFER);
  const auto count = memory::read_process_memory(pid, address, context.transfer.first(wanted));
  if (!count) {
    return out.write_u32_le(protocol::READ_FAILED) &&
           out.write_u32_le(static_cast<std::uint32_t>(count.error()));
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
  const auto regions = procfs::list_regions(context.proc_root, pid, args[4]);
  if (!regions) {
    return out.write_u8(0) && out.write_u32_le(static_cast<std::uint32_t>(regions.error()));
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
