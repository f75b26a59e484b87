#include "procfs/environ.h"

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {

std::optional<std::string> find_wine_prefix(std::string_view environ_block) {
  std::string_view rest = environ_block;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!entry.starts_with(WINEPREFIX_KEY)) {
      continue;
    }
    // Decoded before trimming: an invalid byte at either end becomes U+FFFD, which is not
    // whitespace and stays.
    const std::string decoded = decode_lenient(entry.substr(WINEPREFIX_KEY.size()));
    const std::string_view value = trim_whitespace(decoded);
    if (!value.empty()) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_wine_prefix(std::string_view proc_root, std::uint32_t pid) {
  base::byte_buffer content;
  const auto block = read_whole_file(proc_path(proc_root, pid, "environ").c_str(), content);
  if (!block) {
    return std::nullopt;
  }
  return find_wine_prefix(*block);
}

}  // namespace kx::procfs
