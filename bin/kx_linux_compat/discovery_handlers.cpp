#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bin/kx_linux_compat/handlers.h"
#include "procfs/environ.h"
#include "procfs/log_file.h"
#include "procfs/processes.h"
#include "protocol/optional_text.h"
#include "protocol/wire.h"

namespace kx::server {
namespace {

// Reads the 4-byte pid that is the whole argument block of GetWinePrefix and FindLogFile.
std::optional<std::uint32_t> read_pid(protocol::buffered_reader& in) {
  std::uint8_t args[4];
  if (!in.read_exact(args)) {
    return std::nullopt;
  }
  return protocol::load_u32_le(std::span<const std::uint8_t, 4>(args));
}

bool write_text(protocol::buffered_writer& out, const std::optional<std::string>& text) {
  return protocol::write_optional_text(
      out, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// The lookup's text for `pid`, or absent when the owner check refuses the target.
template <typename Lookup>
std::optional<std::string> look_up(const request_context& context, std::uint32_t pid,
                                   Lookup lookup) {
  const target_access access(context, pid);
  if (access.refused()) {
    return std::nullopt;
  }
  std::optional<std::string> text = lookup(context.proc_root, pid);
  if (!access.confirmed()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Command lines and comm texts are readable by every user, so the scan needs no owner check.
bool handle_find_processes(protocol::buffered_reader&, protocol::buffered_writer& out,
                           const request_context& context) {
  const procfs::game_scan scan = procfs::find_game_processes(context.proc_root);
  if (!out.write_u32_le(scan.scanned_count) || !out.write_u8(scan.pid_count)) {
    return false;
  }
  for (const std::uint32_t pid : scan.found()) {
    if (!out.write_u32_le(pid)) {
      return false;
    }
  }
  return true;
}

bool handle_get_wine_prefix(protocol::buffered_reader& in, protocol::buffered_writer& out,
                            const request_context& context) {
  const auto pid = read_pid(in);
  return pid && write_text(out, look_up(context, *pid, procfs::read_wine_prefix));
}

bool handle_find_log_file(protocol::buffered_reader& in, protocol::buffered_writer& out,
                          const request_context& context) {
  const auto pid = read_pid(in);
  return pid && write_text(out, look_up(context, *pid, procfs::find_log_file));
}

}  // namespace kx::server
