/*
 * Turns the events of a helper conversation into readable text. format_trace_event writes a header
 * line from the direction, name and fields, then a hex dump of the bytes. The trace_fields
 * overloads build the fields text for each request and reply, and they share decimal, error_text
 * and quoted so that numbers, error numbers and strings read the same in every message. No state
 * is kept between calls; each function builds a fresh string from its argument.
 */
#include "client/trace.h"

#include <string.h>

#include <algorithm>

#include "base/hex.h"

namespace kx::client {
namespace {

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// "errno 3 (ESRCH)": the helper sends Linux error numbers.
std::string error_text(std::uint32_t number) {
  // The number always comes first, and a name is added only when strerrorname_np knows one.
  // Numbers above 4095 are never passed to it, so 60000 comes out as just "errno 60000".
  std::string text = "errno " + decimal(number);
  const char* name = number <= 4095 ? ::strerrorname_np(static_cast<int>(number)) : nullptr;
  if (name != nullptr) {
    text += " (";
    text += name;
    text += ")";
  }
  return text;
}

// A text as a quoted string, with control bytes, quotes and backslashes escaped.
std::string quoted(std::string_view text) {
  // An escaped control byte becomes \x and two lowercase hex digits, high nibble first, so a
  // newline (0x0a) gives \x0a and DEL gives \x7f. Bytes from 0x80 up pass through as they are.
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string format_trace_event(const trace_event& event, std::size_t max_bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // The prefix says who sent the message: "-> " for what went to the helper, "<- " for what came
  // back.
  std::string out = event.way == trace_event::direction::to_helper ? "-> " : "<- ";
  out += event.name;
  if (!event.fields.empty()) {
    out += ": ";
    out += event.fields;
  }
  out += '\n';
  // Only the first max_bytes bytes are dumped; with max_bytes 0 just the header and the count line
  // remain.
  const std::size_t shown = std::min(event.bytes.size(), max_bytes);
  // Each dump line starts with five spaces, and each byte adds a space before its two digits, so
  // the bytes start six columns in. For example, 17 bytes give one full line of 16 and one line of
  // 1.
  for (std::size_t line = 0; line < shown; line += 16) {
    out += "     ";
    for (std::size_t i = line; i < std::min(shown, line + 16); ++i) {
      out += ' ';
      out += DIGITS[event.bytes[i] >> 4];
      out += DIGITS[event.bytes[i] & 0xf];
    }
    out += '\n';
  }
  // The count of what was left out adds the bytes cut by max_bytes to those never seen: 40 bytes
  // at a limit of 16 give 24 more. The "passed on unseen" note appears whenever bytes_not_shown is
  // nonzero, even when part of the count was cut by the limit.
  const std::uint64_t more = event.bytes.size() - shown + event.bytes_not_shown;
  if (more > 0) {
    out += "      ... ";
    out += decimal(more);
    out += more == 1 ? " more byte" : " more bytes";
    out += event.bytes_not_shown > 0 ? ", passed on unseen\n" : "\n";
  }
  return out;
}

std::string trace_fields(const protocol::read_memory_request& request) {
  return "pid " + decimal(request.pid) + ", address " + base::hex_number(request.address) +
         ", length " + decimal(request.length);
}

std::string trace_fields(const protocol::list_regions_request& request) {
  return "pid " + decimal(request.pid) + (request.include_large ? ", large regions too" : "");
}

std::string trace_fields(const protocol::get_wine_prefix_request& request) {
  return "pid " + decimal(request.pid);
}

std::string trace_fields(const protocol::find_log_file_request& request) {
  return "pid " + decimal(request.pid);
}

// A FindProcesses request carries nothing to show, so its header line has no ": " part.
std::string trace_fields(const protocol::find_processes_request&) { return {}; }

std::string trace_fields(const protocol::hello_record& hello) {
  return "protocol version " + decimal(hello.version) +
         (hello.ptrace_capable ? ", holds CAP_SYS_PTRACE" : ", without CAP_SYS_PTRACE");
}

std::string trace_fields(const protocol::read_memory_head& head) {
  // An error number takes precedence over the count, so a failed reply shows no byte count.
  if (head.error_number) {
    return "failed, " + error_text(*head.error_number);
  }
  return decimal(head.count) + (head.count == 1 ? " byte" : " bytes");
}

std::string trace_fields(const protocol::find_processes_reply& reply) {
  std::string text =
      decimal(reply.scanned_count) + " processes scanned, " + decimal(reply.pid_count) + " found";
  // The pids returned by found() follow a colon for the first one and commas after that; with none
  // returned, the text ends at "found".
  for (std::size_t i = 0; i < reply.found().size(); ++i) {
    text += i == 0 ? ": " : ", ";
    text += decimal(reply.found()[i]);
  }
  return text;
}

std::string trace_fields(const protocol::list_regions_head& head) {
  // A zero error number is told apart from a real errno and gets its own wording instead of going
  // through error_text.
  if (head.error_number) {
    return "failed, " + (*head.error_number == 0
                             ? std::string("no errno (the maps text is not UTF-8)")
                             : error_text(*head.error_number));
  }
  return decimal(head.count) + (head.count == 1 ? " region" : " regions");
}

std::string trace_fields(const std::optional<std::string>& text) {
  // An absent text is the bare word absent, while a present one, even if empty, is quoted as "",
  // so the two never read alike.
  return text ? quoted(*text) : "absent";
}

}  // namespace kx::client
