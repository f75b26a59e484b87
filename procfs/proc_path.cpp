/*
 * Builds paths under a proc root from a pid and a leaf name.
 */
#include "procfs/proc_path.h"

#include <charconv>

namespace kx::procfs {

std::string proc_path(std::string_view root, std::uint32_t pid, std::string_view leaf) {
  // 4294967295, the largest uint32_t, has 10 digits, so to_chars always fits; the 12 reserved
  // below is those digits plus two slashes.
  char digits[10];
  const char* end = std::to_chars(digits, digits + sizeof digits, pid).ptr;
  std::string path;
  path.reserve(root.size() + 12 + leaf.size());
  path.append(root).append("/").append(digits, static_cast<std::size_t>(end - digits));
  if (!leaf.empty()) {
    path.append("/").append(leaf);
  }
  return path;
}

std::string proc_path(std::string_view root, std::string_view leaf) {
  std::string path;
  path.reserve(root.size() + 1 + leaf.size());
  path.append(root).append("/").append(leaf);
  return path;
}

}  // namespace kx::procfs
