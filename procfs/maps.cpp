#include "procfs/maps.h"

#include <cstring>

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

// A maps file of a small process is a few KiB, of a large game several MiB; starting here saves
// the first few doublings.
constexpr std::size_t MAPS_FIRST_CAPACITY = std::size_t{64} * 1024;

bool is_private_writable_data(std::string_view permissions) {
  return permissions.size() >= 4 && permissions[0] == 'r' && permissions[1] == 'w' &&
         permissions[2] != 'x' && permissions[3] == 'p';
}

}  // namespace

std::vector<region> parse_maps(std::string_view text, std::uint64_t size_limit) {
  std::vector<region> regions;
  regions.reserve(INITIAL_REGION_CAPACITY);
  line_splitter lines(text);
  while (const auto line = lines.next()) {
    // Fields: range, permissions, offset, device, inode, path. Only the first, second and fifth
    // are tested, so the path is never split.
    field_splitter fields(*line);
    const auto range = fields.next();
    const auto permissions = fields.next();
    if (!permissions || !is_private_writable_data(*permissions)) {
      continue;
    }
    static_cast<void>(fields.next());  // offset
    static_cast<void>(fields.next());  // device
    const auto inode = fields.next();
    if (inode && *inode != "0") {
      continue;
    }
    const std::size_t dash = range->find('-');
    if (dash == std::string_view::npos) {
      continue;
    }
    const auto start = parse_hex_u64(range->substr(0, dash));
    const auto end = parse_hex_u64(range->substr(dash + 1));
    if (!start || !end || *end <= *start || *end - *start > size_limit) {
      continue;
    }
    regions.push_back({*start, *end - *start});
  }
  return regions;
}

base::result<std::vector<region>, maps_error> list_regions(std::string_view proc_root,
                                                           std::uint32_t pid, bool include_large) {
  base::byte_buffer content;
  content.reserve_extra(MAPS_FIRST_CAPACITY);
  const auto text = read_whole_file(proc_path(proc_root, pid, "maps").c_str(), content);
  if (!text) {
    return maps_error{maps_error::kind::unreadable, text.error().number};
  }
  if (!is_valid_utf8(*text)) {
    return maps_error{maps_error::kind::not_utf8, 0};
  }
  return parse_maps(*text, include_large ? LARGE_REGION_SIZE_LIMIT : REGION_SIZE_LIMIT);
}

}  // namespace kx::procfs
