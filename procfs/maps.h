#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kx::procfs {

// Largest region listed without, and with, the include_large flag.
inline constexpr std::uint64_t REGION_SIZE_LIMIT = std::uint64_t{16} * 1024 * 1024;
inline constexpr std::uint64_t LARGE_REGION_SIZE_LIMIT = std::uint64_t{64} * 1024 * 1024;
// Room the region list reserves before parsing; most processes need no more.
inline constexpr std::size_t INITIAL_REGION_CAPACITY = 512;

struct region {
  std::uint64_t start;
  std::uint64_t size;
  friend bool operator==(const region&, const region&) = default;
};

// The readable, writable, non-executable, private, anonymous (inode "0" or none) ranges of a maps
// text whose size is at most `size_limit`, in the order of the lines. Lines that fail a test are
// dropped; never fails.
std::vector<region> parse_maps(std::string_view text, std::uint64_t size_limit);

// parse_maps over a text that arrives in pieces, for maps files of any length: it holds the
// regions found and the little it needs to know about the current line, never the line itself.
class maps_parser {
 public:
  explicit maps_parser(std::uint64_t size_limit);
  // Parses the next piece of the text.
  void feed(std::string_view piece);
  // Ends the text (a last line without LF counts) and hands over the regions.
  std::vector<region> finish();

 private:
  // What the fields of the current line have shown so far.
  struct line_state {
    unsigned fields = 0;  // fields begun
    bool in_field = false;
    bool settled = false;  // nothing further on the line can matter: on to its LF
    bool dropped = false;
    // Field 1, the range: its two parts as parse_hex_u64 reads them.
    std::uint64_t bounds[2] = {0, 0};
    unsigned part = 0;
    bool part_has_sign = false;
    bool part_has_digit = false;
    // Field 2, the permissions: the first four bytes and whether there were four.
    char permissions[4] = {};
    unsigned permissions_size = 0;
    // Field 5, the inode: whether it is exactly "0".
    unsigned inode_size = 0;
    bool inode_is_zero = false;
  };

  // Runs over data[0, n) and returns how many bytes it used up: all of them, unless the last
  // one or two might begin a whitespace character that the next piece completes.
  std::size_t run(const char* data, std::size_t n, bool at_end);
  // A whole line the kernel's way, at once; false for one the machine must read.
  bool take_ascii_line(std::string_view line);
  static std::size_t take_field_bytes(line_state& line, const char* data, std::size_t p,
                                      std::size_t n);
  static void end_field(line_state& line);
  // Appends the line's region if it passed every test, and starts the next line.
  void end_line(line_state& line);

  std::uint64_t size_limit_;
  std::vector<region> regions_;
  line_state line_;
  char carry_[3] = {};
  std::size_t carry_size_ = 0;
};

// Why a memory map could not be listed.
struct maps_error {
  enum class kind {
    unreadable,  // the file could not be opened or read; `number` is the errno
    not_utf8,    // it was read whole, but is not valid UTF-8 (a mapped file's name, say)
  };
  kind what = kind::unreadable;
  int number = 0;
};

// Reads "{proc_root}/{pid}/maps" to its end and parses it with REGION_SIZE_LIMIT, or with
// LARGE_REGION_SIZE_LIMIT when `include_large` is set, as it reads: the text is never held
// whole. A text that is not valid UTF-8 gives no list at all; the file is still read to its end,
// so that a read that fails later reports its errno all the same.
base::result<std::vector<region>, maps_error> list_regions(std::string_view proc_root,
                                                           std::uint32_t pid, bool include_large);

// parse_maps on "{proc_root}/{pid}/maps", parsed as it is read, without list_regions' test for
// UTF-8: for a count of what a size limit leaves out. The errno when it cannot be read.
base::result<std::vector<region>> read_regions_up_to(std::string_view proc_root, std::uint32_t pid,
                                                     std::uint64_t size_limit);

}  // namespace kx::procfs
