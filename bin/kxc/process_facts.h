#pragma once

// What kxc reads about a process from /proc itself, to label the processes that the helper
// reports for the person reading: how it passed the game test, whether it is a zombie or a
// launcher, whose it is, and which pid namespace it lives in. The parsers take the file texts,
// so they can be tested without processes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::kxc {

// How a process passes the helper's game test; `none` when it no longer does.
enum class match_kind { command_line, comm, none };

// The game test as the helper applies it: the lower-cased command line holds one of the game's
// executable names, or else the trimmed, lower-cased comm begins with the game's name.
match_kind classify_match(std::string_view cmdline, std::string_view comm);

// True when the game's executable name is only in a later argument of the command line, not in
// the program (argument 0): a launcher such as "cmd.exe /c soulframe.x64.exe".
bool names_game_only_in_arguments(std::string_view cmdline);

// The state letter of a /proc/PID/stat text (the field after the command in parentheses, which
// may itself hold spaces and parentheses); nullopt when the text is malformed.
std::optional<char> parse_stat_state(std::string_view stat_text);

// "running", "sleeping", "zombie" and so on, for a state letter.
std::string_view state_name(char state);

struct status_fields {
  std::optional<std::uint32_t> real_uid;
  std::optional<std::uint32_t> effective_uid;
  std::optional<std::uint32_t> saved_uid;
  std::optional<std::uint32_t> real_gid;
  std::optional<std::uint32_t> effective_gid;
  std::optional<std::uint32_t> saved_gid;
  std::vector<std::uint32_t> namespace_pids;  // NSpid: outermost first
  std::optional<std::uint64_t> effective_capabilities;
  std::optional<std::uint64_t> bounding_capabilities;
  bool no_new_privileges = false;
};

// The fields of a /proc/PID/status text that kxc uses; missing ones stay empty.
status_fields parse_status(std::string_view status_text);

// How much of a command line kxc keeps: more than a screenful. A process may make its command line
// hundreds of MiB long; the rest is read and counted, not kept.
inline constexpr std::size_t COMMAND_LINE_HEAD = 4096;

struct process_facts {
  std::uint32_t pid = 0;
  bool exists = false;  // /proc/PID was there
  char state = '?';
  std::string cmdline;  // raw, arguments separated by 0 bytes; the first COMMAND_LINE_HEAD bytes
  std::uint64_t cmdline_length = 0;  // of the whole command line
  std::string comm;                  // raw, with its line break
  status_fields status;
  match_kind match = match_kind::none;
  bool launcher = false;
  // The owner of /proc/PID/environ: the process's effective user while it is dumpable, root
  // once it is not (the kernel then hands its private /proc files to root).
  std::optional<std::uint32_t> proc_owner;
};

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

// Reads /proc/PID/{stat,cmdline,comm,status} under `proc_root`. Files that cannot be read leave
// their fields empty. The command line is tested as it is read, in pieces, and only its head is
// kept.
process_facts read_process_facts(std::string_view proc_root, std::uint32_t pid);

// Short labels for a game process: first how it passed the game test, then what sets it apart,
// such as "zombie (exited, not yet reaped)". `self` is kxc's own process, for "another user" and
// "another pid namespace".
std::vector<std::string> describe_labels(const process_facts& process, const process_facts& self,
                                         bool holds_log);

// The same as stable words for scripts: "by_command_line", "by_comm", "no_longer_matches" or
// "gone", then any of "zombie", "launcher", "holds_log", "other_user", "nested_pid_namespace".
std::vector<std::string> label_codes(const process_facts& process, const process_facts& self,
                                     bool holds_log);

}  // namespace kx::kxc
