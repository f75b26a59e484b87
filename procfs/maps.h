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

// Why a memory map could not be listed.
struct maps_error {
  enum class kind {
    unreadable,  // the file could not be opened or read; `number` is the errno
    not_utf8,    // it was read whole, but is not valid UTF-8 (a mapped file's name, say)
  };
  kind what = kind::unreadable;
  int number = 0;
};

// Reads "{proc_root}/{pid}/maps" whole and parses it with REGION_SIZE_LIMIT, or with
// LARGE_REGION_SIZE_LIMIT when `include_large` is set.
base::result<std::vector<region>, maps_error> list_regions(std::string_view proc_root,
                                                           std::uint32_t pid, bool include_large);

}  // namespace kx::procfs
