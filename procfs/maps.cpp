#include "procfs/maps.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

constexpr bool is_ascii_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// What a byte can be to the splitting of a line into fields: part of a field, ASCII whitespace
// (LF included), or above 0x7F, which may begin whitespace outside ASCII.
enum byte_class : unsigned char { FIELD, SPACE, HIGH };
constexpr std::array<byte_class, 256> BYTE_CLASS = [] {
  std::array<byte_class, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    classes[c] = c >= 0x80 ? HIGH : is_ascii_space(static_cast<unsigned char>(c)) ? SPACE : FIELD;
  }
  return classes;
}();

}  // namespace

std::vector<region> parse_maps(std::string_view text, std::uint64_t size_limit) {
  maps_parser parser(size_limit);
  parser.feed(text);
  return parser.finish();
}

maps_parser::maps_parser(std::uint64_t size_limit) : size_limit_(size_limit) {
  regions_.reserve(INITIAL_REGION_CAPACITY);
}

void maps_parser::feed(std::string_view piece) {
  if (carry_size_ > 0) {
    // The bytes held back from the last piece go first, with enough of this one to judge them.
    char joined[sizeof carry_ + 3];
    const std::size_t taken = std::min(piece.size(), sizeof joined - carry_size_);
    std::memcpy(joined, carry_, carry_size_);
    std::memcpy(joined + carry_size_, piece.data(), taken);
    const std::size_t used = run(joined, carry_size_ + taken, false);
    if (used < carry_size_) {
      // A piece too small to settle them: everything is still held.
      carry_size_ = carry_size_ + taken - used;
      std::memmove(carry_, joined + used, carry_size_);
      return;
    }
    piece.remove_prefix(used - carry_size_);
    carry_size_ = 0;
  }
  const std::size_t used = run(piece.data(), piece.size(), false);
  carry_size_ = piece.size() - used;
  std::memcpy(carry_, piece.data() + used, carry_size_);
}

std::vector<region> maps_parser::finish() {
  static_cast<void>(run(carry_, carry_size_, true));
  carry_size_ = 0;
  end_line(line_);  // a last line without LF; nothing when the text ended with one
  return std::move(regions_);
}

// The rules of parse_maps, applied as the bytes come: the text is cut into lines at LF, a line
// into fields at runs of whitespace, and only fields 1, 2 and 5 are looked at, so that once the
// fifth field has ended, or a test has failed, the rest of the line is skipped with memchr. A CR
// before the LF is whitespace, so it needs no rule of its own here.
std::size_t maps_parser::run(const char* data, std::size_t n, bool at_end) {
  line_state line = line_;  // kept in registers while the bytes go by
  std::size_t p = 0;
  // Tried once at the start of each line, never again within it, so no text costs more than
  // one extra pass.
  bool line_start = line.fields == 0;
  while (p < n) {
    if (line_start) {
      line_start = false;
      const void* lf = std::memchr(data + p, '\n', n - p);
      if (lf != nullptr) {
        const auto eol = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        if (take_ascii_line({data + p, eol - p})) {
          p = eol + 1;
          line_start = true;
          continue;
        }
      }
    }
    if (line.settled) {
      const void* lf = std::memchr(data + p, '\n', n - p);
      if (lf == nullptr) {
        p = n;
        break;
      }
      p = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
    }
    const auto byte = static_cast<unsigned char>(data[p]);
    if (byte == '\n') {
      end_line(line);
      ++p;
      line_start = true;
      continue;
    }
    std::size_t space = 0;
    if (byte < 0x80) {
      space = is_ascii_space(byte) ? 1 : 0;
    } else {
      // Whitespace outside ASCII is up to three bytes long; the next piece may complete it.
      if (n - p < 3 && !at_end) {
        break;
      }
      space = whitespace_prefix_length_slow({data + p, n - p});
    }
    if (space > 0) {
      if (line.in_field) {
        end_field(line);
      }
      p += space;
      continue;
    }
    if (!line.in_field) {
      line.in_field = true;
      ++line.fields;
    }
    p = take_field_bytes(line, data, p, n);
  }
  line_ = line;
  return p;
}

// A whole line whose first five fields, and the whitespace before and between them, are ASCII,
// as the kernel writes every line: split and tested at once, several times faster than the
// byte-by-byte machine. Whatever follows the fifth field is never looked at. Returns false,
// having done nothing, for any other line, which the machine then reads: a byte above 0x7F where
// it could begin whitespace needs the rules for the whole of Unicode. The byte after the line
// must be its LF, which ends every field as a sentinel.
bool maps_parser::take_ascii_line(std::string_view line) {
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  std::size_t q = 0;
  const char* const data = line.data();
  while (count < fields.size()) {
    while (q < line.size() && BYTE_CLASS[static_cast<unsigned char>(data[q])] == SPACE) {
      ++q;
    }
    if (q == line.size()) {
      break;
    }
    const std::size_t start = q;
    while (BYTE_CLASS[static_cast<unsigned char>(data[q])] == FIELD) {
      ++q;  // stops at the LF at the latest
    }
    if (BYTE_CLASS[static_cast<unsigned char>(data[q])] == HIGH) {
      return false;
    }
    fields[count++] = line.substr(start, q - start);
  }
  if (count < 2) {
    return true;
  }
  const std::string_view permissions = fields[1];
  if (permissions.size() < 4 || permissions[0] != 'r' || permissions[1] != 'w' ||
      permissions[2] == 'x' || permissions[3] != 'p') {
    return true;
  }
  if (count == 5 && fields[4] != "0") {
    return true;
  }
  const std::size_t dash = fields[0].find('-');
  if (dash == std::string_view::npos) {
    return true;
  }
  const auto start = parse_hex_u64(fields[0].substr(0, dash));
  const auto end = parse_hex_u64(fields[0].substr(dash + 1));
  if (start && end && *end > *start && *end - *start <= size_limit_) {
    regions_.push_back({*start, *end - *start});
  }
  return true;
}

// Takes the bytes of the current field from data[p], which is one of them: a run of ASCII bytes
// up to the next byte that may end the field, or the byte at p alone when it is not ASCII (it
// may stand before whitespace). Returns where the run ends.
std::size_t maps_parser::take_field_bytes(line_state& line, const char* data, std::size_t p,
                                          std::size_t n) {
  const auto ends_run = [&](std::size_t i) {
    return i == n || BYTE_CLASS[static_cast<unsigned char>(data[i])] != FIELD;
  };
  const bool ascii = static_cast<unsigned char>(data[p]) < 0x80;
  std::size_t i = p;
  switch (line.fields) {
    case 1: {
      // The range, cut at its first "-"; each part as parse_hex_u64 reads it: one leading "+",
      // then hexadecimal digits, at least one, and a value that fits in 64 bits. The part being
      // read is kept in locals, so that its value stays in a register.
      std::uint64_t value = line.bounds[line.part];
      bool has_sign = line.part_has_sign;
      bool has_digit = line.part_has_digit;
      do {
        const char c = data[i++];
        const unsigned char digit = HEX_DIGITS[static_cast<unsigned char>(c)];
        if (digit != NOT_HEX && value <= 0x0FFFFFFFFFFFFFFFULL) {
          value = value << 4 | static_cast<std::uint64_t>(digit);
          has_digit = true;
        } else if (c == '+' && !has_sign && !has_digit) {
          has_sign = true;
        } else if (c == '-' && line.part == 0 && has_digit) {
          line.bounds[0] = value;
          line.part = 1;
          value = 0;
          has_sign = false;
          has_digit = false;
        } else {
          line.dropped = line.settled = true;
          return i;
        }
      } while (ascii && !ends_run(i));
      line.bounds[line.part] = value;
      line.part_has_sign = has_sign;
      line.part_has_digit = has_digit;
      return i;
    }
    case 2:
      // Only the first four bytes are looked at.
      do {
        if (line.permissions_size < sizeof line.permissions) {
          line.permissions[line.permissions_size++] = data[i];
        }
        ++i;
      } while (ascii && !ends_run(i));
      return i;
    case 5:
      if (line.inode_size == 0) {
        line.inode_is_zero = data[p] == '0';
      }
      do {
        ++i;
      } while (ascii && !ends_run(i));
      // 2 stands for "more than one byte".
      line.inode_size = std::min<unsigned>(line.inode_size + static_cast<unsigned>(i - p), 2);
      return i;
    default:
      // The offset and the device: skipped without a test.
      do {
        ++i;
      } while (ascii && !ends_run(i));
      return i;
  }
}

void maps_parser::end_field(line_state& line) {
  line.in_field = false;
  bool passes = true;
  switch (line.fields) {
    case 1:
      passes = line.part == 1 && line.part_has_digit;
      break;
    case 2:
      // Readable, writable, not executable, private.
      passes = line.permissions_size == 4 && line.permissions[0] == 'r' &&
               line.permissions[1] == 'w' && line.permissions[2] != 'x' &&
               line.permissions[3] == 'p';
      break;
    case 5:
      passes = line.inode_size == 1 && line.inode_is_zero;
      line.settled = true;  // the path is never looked at
      break;
    default:
      break;
  }
  if (!passes) {
    line.dropped = line.settled = true;
  }
}

void maps_parser::end_line(line_state& line) {
  if (line.in_field) {
    end_field(line);
  }
  // A line of two, three or four fields passes the inode test.
  if (!line.dropped && line.fields >= 2) {
    const std::uint64_t start = line.bounds[0];
    const std::uint64_t end = line.bounds[1];
    if (end > start && end - start <= size_limit_) {
      regions_.push_back({start, end - start});
    }
  }
  line = {};
}

base::result<std::vector<region>, maps_error> list_regions(std::string_view proc_root,
                                                           std::uint32_t pid, bool include_large) {
  const piece_buffer buffer;
  std::optional<maps_parser> parser(std::in_place,
                                    include_large ? LARGE_REGION_SIZE_LIMIT : REGION_SIZE_LIMIT);
  utf8_validator utf8;
  const auto read =
      read_file_in_pieces(AT_FDCWD, proc_path(proc_root, pid, "maps").c_str(), buffer.span(),
                          [&](std::span<char> piece) {
                            if (!parser) {
                              return;  // not UTF-8: read on only to learn whether the read fails
                            }
                            const std::string_view text(piece.data(), piece.size());
                            utf8.feed(text);
                            if (!utf8.can_still_be_valid()) {
                              parser.reset();  // the list is all or nothing: drop it at once
                              return;
                            }
                            parser->feed(text);
                          });
  if (!read) {
    return maps_error{maps_error::kind::unreadable, read.error().number};
  }
  if (!parser || !utf8.is_valid_whole()) {
    return maps_error{maps_error::kind::not_utf8, 0};
  }
  return parser->finish();
}

base::result<std::vector<region>> read_regions_up_to(std::string_view proc_root, std::uint32_t pid,
                                                     std::uint64_t size_limit) {
  const piece_buffer buffer;
  maps_parser parser(size_limit);
  const auto read = read_file_in_pieces(AT_FDCWD, proc_path(proc_root, pid, "maps").c_str(),
                                        buffer.span(), [&](std::span<char> piece) {
                                          parser.feed({piece.data(), piece.size()});
                                        });
  if (!read) {
    return read.error();
  }
  return parser.finish();
}

}  // namespace kx::procfs
