#pragma once

// Every line of a memory map, with its permissions, file offset, inode and path: what the module
// map is built from. The region listing (maps.h) keeps only private anonymous writable ranges and
// never looks at a path; this reader keeps everything and decides nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kx::procfs {

// One line of "/proc/PID/maps" as the kernel writes it:
//   7b600000-7b601000 r--p 00000000 fe:00 14885325      /usr/lib/.../kernel32.dll
struct maps_line {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // past the last byte; always above start
  char permissions[4] = {'-', '-', '-', '-'};
  std::uint64_t offset = 0;  // into the mapped file; 0 for anonymous memory
  std::uint64_t inode = 0;   // 0 for anonymous memory
  // The rest of the line after the inode and the spaces that pad it, as the kernel wrote it: a
  // file's path (a newline in it written as "\012", a removed file's with " (deleted)" after
  // it), a name such as "[heap]", or "" for none.
  std::string_view path;

  bool is_readable() const { return permissions[0] == 'r'; }
  bool is_writable() const { return permissions[1] == 'w'; }
  bool is_executable() const { return permissions[2] == 'x'; }
  bool is_private() const { return permissions[3] == 'p'; }
  // Backed by a file: an inode other than 0 (named anonymous ranges such as "[heap]" have none).
  bool is_file_backed() const { return inode != 0; }
};

// Parses one line, without its LF (a CR before it is allowed). nullopt for a line that is not
// in the kernel's form: a range that is not two hexadecimal numbers with end above start,
// permissions other than four bytes, an offset or inode that is not a number, a missing field.
std::optional<maps_line> parse_maps_line(std::string_view line);

// Longest line kept. The kernel's lines end in a path of at most PATH_MAX bytes, with newlines in
// it written as four bytes; a longer line is skipped whole, so memory stays bounded.
inline constexpr std::size_t MAX_MAPS_LINE_LENGTH = 4 * 4096 + 256;

// Cuts a text that arrives in pieces into lines and hands each line that parses to a callback.
// Holds at most one line of MAX_MAPS_LINE_LENGTH bytes between pieces.
class maps_line_reader {
 public:
  using line_callback = std::function<void(const maps_line&)>;
  explicit maps_line_reader(line_callback on_line) : on_line_(std::move(on_line)) {}

  void feed(std::string_view piece);
  // Ends the text: a last line without LF counts.
  void finish();

 private:
  void take_line(std::string_view line);

  line_callback on_line_;
  std::string held_;       // the start of a line that the next piece goes on with
  bool skipping_ = false;  // inside a line too long to keep: on to its LF
};

// Reads "{proc_root}/{pid}/maps" in pieces and calls `on_line` for each line that parses, in the
// order of the file. The errno of a failed open or read; the lines before a failed read have been
// handed over.
base::result<void> read_maps_lines(std::string_view proc_root, std::uint32_t pid,
                                   const maps_line_reader::line_callback& on_line);

}  // namespace kx::procfs
