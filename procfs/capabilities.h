#pragma once

#include <linux/capability.h>

#include <cstdint>
#include <string_view>

#include "base/byte_buffer.h"
#include "base/result.h"

namespace kx::procfs {

// The number of CAP_SYS_PTRACE, as capget and capset, the capability masks of a status file and
// file capabilities count capabilities: the one name this project gives it.
inline constexpr unsigned PTRACE_CAPABILITY = CAP_SYS_PTRACE;
// Its bit in a capability mask.
inline constexpr std::uint64_t PTRACE_CAPABILITY_MASK = std::uint64_t{1} << PTRACE_CAPABILITY;

// Whether a process status text grants CAP_SYS_PTRACE: the first "CapEff:" line whose trimmed
// value parses as hexadecimal decides (parse_status). A text that is not valid UTF-8, or has no
// acceptable CapEff line, gives false.
bool status_grants_ptrace(std::string_view status_text);

// 1 if this process holds CAP_SYS_PTRACE in its effective set, as "{proc_root}/self/status"
// shows it; 0 on every failure. Never fails and writes nothing.
std::uint8_t probe_ptrace_capable(std::string_view proc_root);

// Where Yama keeps its ptrace restriction, under the /proc root.
inline constexpr std::string_view PTRACE_SCOPE_LEAF = "sys/kernel/yama/ptrace_scope";

// The text of "{proc_root}/sys/kernel/yama/ptrace_scope" in `out`; the errno when it cannot be
// read (ENOENT: Yama is not active).
base::result<std::string_view> read_ptrace_scope(std::string_view proc_root,
                                                 base::byte_buffer& out);

}  // namespace kx::procfs
