/*
 * Answers three discovery requests: which game processes exist, and for a given pid its Wine
 * prefix and its log file. Each handler first reads its own argument block and returns that error
 * if the block is cut short; only then does it ask procfs, under context.proc_root, and encode the
 * answer into `out` without flushing. The two per-pid handlers share encode_text, so a missing
 * prefix or log file goes out as the wire's absent text rather than as a failure.
 */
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

// One reply must be able to hold every pid that one scan can find.
static_assert(procfs::MAX_GAME_PROCESSES <= protocol::MAX_REPLY_PIDS);

protocol::stream_result<> encode_text(protocol::buffered_writer& out,
                                      const std::optional<std::string>& text) {
  // The view points into the caller's string, which outlives this call.
  return protocol::encode_optional_text(
      out, text ? std::optional<std::string_view>(*text) : std::nullopt);
}

}  // namespace

// In the restricted mode the capability is lowered while these run: the kernel shows the plain
// user what it would show them (hidepid included) and refuses what it would refuse them.
protocol::stream_result<> handle_find_processes(protocol::buffered_reader& in,
                                                protocol::buffered_writer& out,
                                                const request_context& context) {
  // The block is read only to consume it, so the next request starts at the right byte; the scan
  // takes no argument from it.
  if (auto request = protocol::read_arguments<protocol::find_processes_request>(in); !request) {
    return request.error();
  }
  const procfs::game_scan scan = procfs::find_game_processes(context.proc_root);
  // The reply carries the number of processes scanned as well as those found.
  return protocol::encode_find_processes_reply(out, scan.scanned_count, scan.found());
}

protocol::stream_result<> handle_get_wine_prefix(protocol::buffered_reader& in,
                                                 protocol::buffered_writer& out,
                                                 const request_context& context) {
  const auto request = protocol::read_arguments<protocol::get_wine_prefix_request>(in);
  if (!request) {
    return request.error();
  }
  return encode_text(out, procfs::read_wine_prefix(context.proc_root, request->pid));
}

protocol::stream_result<> handle_find_log_file(protocol::buffered_reader& in,
                                               protocol::buffered_writer& out,
                                               const request_context& context) {
  const auto request = protocol::read_arguments<protocol::find_log_file_request>(in);
  if (!request) {
    return request.error();
  }
  return encode_text(out, procfs::find_log_file(context.proc_root, request->pid));
}

}  // namespace kx::compat
