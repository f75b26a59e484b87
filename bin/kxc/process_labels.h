#pragma once

// What kxc tells people about a process from what /proc shows of it (procfs::process_facts):
// its state in words, labels such as a zombie or a launcher, whose it is, and what would keep the
// kernel from letting the user inspect it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/process_facts.h"

namespace kx::kxc {

using procfs::match_kind;
using procfs::process_facts;
using procfs::status_fields;

// kxc's own process, for labels that compare a process with it.
process_facts own_facts(std::string_view proc_root);

// "running", "sleeping", "zombie" and so on, for a state letter.
std::string_view state_name(char state);

// Whether the process is not dumpable, as the owner of its /proc files shows: root's, while the
// process runs as someone else. nullopt when that cannot be told.
std::optional<bool> is_undumpable(const process_facts& process);

// Why the kernel would keep the user `self` runs as from inspecting `process`, judged from /proc
// as the kernel's ptrace check does: its user ids, its group ids, and whether it is dumpable.
// Empty when none of these stands in the way (Yama, a security module or a missing capability
// may still). For a user who is not root only; root passes these checks.
struct access_obstacles {
  bool other_user = false;    // a real, effective or saved uid is not the user's
  bool other_group = false;   // a real, effective or saved gid is not the user's
  bool not_dumpable = false;  // only root may inspect it
  bool any() const { return other_user || other_group || not_dumpable; }
};
access_obstacles find_access_obstacles(const process_facts& process, const process_facts& self);

// Short labels for a game process: first how it passed the game test, then what sets it apart,
// such as "zombie (exited, not yet reaped)". `self` is kxc's own process, for "another user" and
// "another pid namespace".
std::vector<std::string> describe_labels(const process_facts& process, const process_facts& self,
                                         bool holds_log);

// The same as stable words for scripts: "by_command_line", "by_comm", "no_longer_matches" or
// "gone", then any of "zombie", "launcher", "holds_log", "other_user", "nested_pid_namespace".
std::vector<std::string> label_codes(const process_facts& process, const process_facts& self,
                                     bool holds_log);

// The comm file's text without its line break; it may not be valid UTF-8, so no Unicode trim.
std::string_view trim_comm(std::string_view comm);
// The arguments of a command line (0 bytes between them).
std::vector<std::string_view> split_arguments(std::string_view cmdline);
// A process's command line on one printable line of at most a screenful, or its comm in
// brackets when it has none (a kernel thread).
std::string command_line_for_people(const process_facts& facts);

}  // namespace kx::kxc
