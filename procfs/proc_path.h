#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::procfs {

// The directory of /proc that the helper reads; tests pass a tree of their own instead.
inline constexpr std::string_view PROC_ROOT = "/proc";

// "{root}/{pid}/{leaf}", the pid in plain decimal (no sign, no leading zeros). An empty leaf
// gives "{root}/{pid}".
std::string proc_path(std::string_view root, std::uint32_t pid, std::string_view leaf);

// "{root}/{leaf}", for entries of the root itself such as "self/status".
std::string proc_path(std::string_view root, std::string_view leaf);

}  // namespace kx::procfs
