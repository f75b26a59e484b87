/*
 * Turns a maps text into parsed lines. maps_line_reader cuts arriving pieces into lines, holds an
 * unfinished line in held_ between feeds, and skips a line that grows past MAX_MAPS_LINE_LENGTH.
 * It hands each whole line to parse_maps_line, which splits it into blank-separated fields, and
 * only lines that parse reach the callback. read_maps_lines feeds pieces of the file and calls
 * finish only after a read that did not fail. Each maps_line's path views the line's own bytes,
 * which are cleared or reused once the callback returns, so a callback must copy what it keeps.
 */
#include "procfs/maps_lines.h"

#include <fcntl.h>

#include <charconv>
#include <span>

#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

// Only space and tab separate fields; a CR inside a line stays part of a field.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next field of `rest`, with the blanks before it skipped; empty when there is none.
std::string_view take_field(std::string_view& rest) {
  std::size_t begin = 0;
  while (begin < rest.size() && is_blank(rest[begin])) {
    ++begin;
  }
  std::size_t end = begin;
  while (end < rest.size() && !is_blank(rest[end])) {
    ++end;
  }
  const std::string_view field = rest.substr(begin, end - begin);
  // Removes up to the end of the field, not the blanks after it; the next call skips those.
  rest.remove_prefix(end);
  return field;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  const char* const last = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), last, value);
  // Rejects an empty text, a value over 64 bits and trailing bytes such as the "a" of "1a";
  // from_chars reads no sign for an unsigned type, so "+1" fails too.
  if (text.empty() || error != std::errc() || stop != last) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<maps_line> parse_maps_line(std::string_view line) {
  // Only one CR is removed: the one a CRLF text leaves before the cut LF.
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  maps_line out;
  std::string_view rest = line;

  const std::string_view range = take_field(rest);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto start = parse_hex_u64(range.substr(0, dash));
  const auto end = parse_hex_u64(range.substr(dash + 1));
  if (!start || !end || *end <= *start) {
    return std::nullopt;
  }
  out.start = *start;
  out.end = *end;

  const std::string_view permissions = take_field(rest);
  if (permissions.size() != 4) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    out.permissions[i] = permissions[i];
  }

  const auto offset = parse_hex_u64(take_field(rest));
  const std::string_view device = take_field(rest);
  const auto inode = parse_decimal_u64(take_field(rest));
  if (!offset || device.empty() || !inode) {
    return std::nullopt;
  }
  out.offset = *offset;
  out.inode = *inode;

  // Only the padding after the inode is dropped; spaces inside the path stay, because the path is
  // the rest of the line, not a field.
  while (!rest.empty() && is_blank(rest.front())) {
    rest.remove_prefix(1);
  }
  out.path = rest;
  return out;
}

void maps_line_reader::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t lf = piece.find('\n');
    const std::string_view part = piece.substr(0, lf);
    if (!skipping_) {
      // A line of exactly MAX_MAPS_LINE_LENGTH bytes is still kept. Once a line goes past it, what
      // is held is freed and no part of that line is handed over.
      if (held_.size() + part.size() > MAX_MAPS_LINE_LENGTH) {
        held_.clear();
        skipping_ = true;
      } else if (lf != std::string_view::npos && held_.empty()) {
        take_line(part);  // the usual case: the whole line lies in this piece
      } else {
        held_.append(part);
        if (lf != std::string_view::npos) {
          // held_ is cleared only after take_line returns, because the callback's path views it.
          take_line(held_);
          held_.clear();
        }
      }
    }
    if (lf == std::string_view::npos) {
      return;
    }
    // The LF also ends a skipped line, so the next line is read normally.
    skipping_ = false;
    piece.remove_prefix(lf + 1);
  }
}

void maps_line_reader::finish() {
  // An over-long last line without LF is still not handed over; the reset lets the reader take a
  // new text.
  if (!skipping_ && !held_.empty()) {
    take_line(held_);
  }
  held_.clear();
  skipping_ = false;
}

void maps_line_reader::take_line(std::string_view line) {
  if (const auto parsed = parse_maps_line(line)) {
    on_line_(*parsed);
  }
}

base::result<void> read_maps_lines(std::string_view proc_root, std::uint32_t pid,
                                   const maps_line_reader::line_callback& on_line) {
  const piece_buffer buffer;
  maps_line_reader reader(on_line);
  const auto read = read_file_in_pieces(AT_FDCWD, proc_path(proc_root, pid, "maps").c_str(),
                                        buffer.span(), [&](std::span<char> piece) {
                                          reader.feed({piece.data(), piece.size()});
                                        });
  // finish is not called on a failed read, so a last line without LF is lost along with the error.
  if (!read) {
    return read.error();
  }
  reader.finish();
  return {};
}

}  // namespace kx::procfs
