#pragma once

// A trace of one conversation: every request and reply as it crossed the pipes, decoded and as
// the bytes themselves. Give spawn_options a trace callback to get one; `kxc --trace` prints it,
// and a host can log it while its authors learn the protocol.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace kx::client {

struct trace_event {
  enum class direction {
    to_helper,    // a request, or bytes sent as they are
    from_helper,  // the Hello or a reply
  };
  direction way = direction::to_helper;
  // What the bytes are: "Hello", a request such as "ReadMemory", the reply to one, or "bytes"
  // for bytes sent or read as they are.
  std::string_view name;
  // The decoded fields, such as "pid 4242, address 0x7f3a12340000, length 64"; may be empty.
  std::string fields;
  // The bytes as they crossed the pipe, valid during the callback.
  std::span<const std::uint8_t> bytes;
  // Bytes of the message that are not in `bytes`: the data of a ReadMemory reply that went from
  // the pipe into a file without passing through this process.
  std::uint64_t bytes_not_shown = 0;
};

// Called with each message of the conversation, in the order they crossed the pipes (requests
// that are pipelined come before the replies to earlier ones). It runs inside the call that sent
// or read the message, so it must not call into that helper object.
using trace_callback = std::function<void(const trace_event&)>;

// The event as text: a line with the direction, the name and the fields, then the bytes in hex,
// 16 to an indented line, at most `max_bytes` of them and a note of how many more there were.
// Every line ends in a line break.
std::string format_trace_event(const trace_event& event, std::size_t max_bytes = 256);

// The decoded fields of each request and reply, as trace events carry them.
std::string trace_fields(const protocol::read_memory_request& request);
std::string trace_fields(const protocol::list_regions_request& request);
std::string trace_fields(const protocol::get_wine_prefix_request& request);
std::string trace_fields(const protocol::find_log_file_request& request);
std::string trace_fields(const protocol::find_processes_request& request);
std::string trace_fields(const protocol::hello_record& hello);
std::string trace_fields(const protocol::read_memory_head& head);
std::string trace_fields(const protocol::find_processes_reply& reply);
std::string trace_fields(const protocol::list_regions_head& head);
std::string trace_fields(const std::optional<std::string>& text);

}  // namespace kx::client
