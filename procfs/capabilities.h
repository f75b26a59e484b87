#pragma once

#include <cstdint>
#include <string_view>

namespace kx::procfs {

// Bit of CAP_SYS_PTRACE in the effective capability set.
inline constexpr unsigned PTRACE_CAPABILITY_BIT = 19;

// Whether a process status text grants CAP_SYS_PTRACE: the first "CapEff:" line whose trimmed
// value parses as hexadecimal decides by its bit 19. Malformed CapEff lines are passed over. A text
// that is not valid UTF-8, or has no acceptable CapEff line, gives false.
bool status_grants_ptrace(std::string_view status_text);

// 1 if this process holds CAP_SYS_PTRACE in its effective set, as "{proc_root}/self/status"
// shows it; 0 on every failure. Never fails and writes nothing.
std::uint8_t probe_ptrace_capable(std::string_view proc_root);

}  // namespace kx::procfs
