#include <optional>
#include <string>
#include <string_view>

#include "bin/kx_linux_compat/handlers.h"
#include "procfs/environ.h"
#include "procfs/log_file.h"
#include "procfs/processes.h"
#include "protocol/messages.h"

namespace kx::compat {
namespace {

static_assert(procfs::MAX_GAME_PROCESSES <= protocol::MAX_REPLY_PIDS);

// The lookup's text for `pid`, or absent when the owner check refuses the target.
template <typename Lookup>
std::optional<std::string> look_up(const request_context& context, std::uint32_t pid,
                                   Lookup lookup) {
  const owner_check access(context, pid);
  if (access.refused()) {
    return std::nullopt;
  }
  std::optional<std::string> text = lookup(context.proc_root, pid);
  if (!access.confirmed()) {
    return std::nullopt;
  }
  return text;
}

protocol::stream_result<> encode_text(protocol::buffered_writer& out,
                                      const std::optional<std::string>& text) {
  return protocol::encode_optional_text(
      out, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

}  // namespace

// Command lines and comm texts are readable by every user, so the scan needs no owner check.
protocol::stream_result<> handle_find_processes(protocol::buffered_reader& in,
                                                protocol::buffered_writer& out,
                                                const request_context& context) {
  if (auto request = protocol::read_arguments<protocol::find_processes_request>(in); !request) {
    return request.error();
  }
  const procfs::game_scan scan = procfs::find_game_processes(context.proc_root);
  return protocol::encode_find_processes_reply(out, scan.scanned_count, scan.found());
}

protocol::stream_result<> handle_get_wine_prefix(protocol::buffered_reader& in,
                                                 protocol::buffered_writer& out,
                                                 const request_context& context) {
  const auto request = protocol::read_arguments<protocol::get_wine_prefix_request>(in);
  if (!request) {
    return request.error();
  }
  return encode_text(out, look_up(context, request->pid, procfs::read_wine_prefix));
}

protocol::stream_result<> handle_find_log_file(protocol::buffered_reader& in,
                                               protocol::buffered_writer& out,
                                               const request_context& context) {
  const auto request = protocol::read_arguments<protocol::find_log_file_request>(in);
  if (!request) {
    return request.error();
  }
  return encode_text(out, look_up(context, request->pid, procfs::find_log_file));
}

}  // namespace kx::compat
