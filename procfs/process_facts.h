#pragma once

// What a /proc tree shows of one process, for people to read about it: its state, its command
// line (the head of it) and comm, how it passes the game test, its status fields, and whose its
// private /proc files are. The helper's own replies never depend on any of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "procfs/status.h"

namespace kx::procfs {

// How a process passes the helper's game test; `none` when it does not.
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

// How much of a command line is kept: more than a screenful. A process may make its command line
// hundreds of MiB long; the rest is read and counted, not kept.
inline constexpr std::size_t COMMAND_LINE_HEAD = 4096;

struct process_facts {
  std::uint32_t pid = 0;
  bool exists = false;  // its stat file could be read
  char state = '?';
  std::string cmdline;  // raw, arguments separated by 0 bytes; the first COMMAND_LINE_HEAD bytes
  std::uint64_t cmdline_length = 0;  // of the whole command line
  std::string comm;                  // raw, with its line break
  status_fields status;
  match_kind match = match_kind::none;
  bool launcher = false;
  // The owner of its environ file: the process's effective user while it is dumpable, root once
  // it is not (the kernel then hands its private /proc files to root).
  std::optional<std::uint32_t> proc_owner;
};

// Reads "{proc_root}/{pid}/" stat, cmdline, comm, status and the owner of environ. Files that
// cannot be read leave their fields empty. The command line is tested as it is read, in pieces,
// and only its head is kept.
process_facts read_process_facts(std::string_view proc_root, std::uint32_t pid);

// Whether "{proc_root}/{pid}" is there: a process, a zombie included, that has not been reaped.
bool has_process_entry(std::string_view proc_root, std::uint32_t pid);

// The text of the link "{proc_root}/self/exe": the program of the process that asks; nullopt when
// it cannot be read.
std::optional<std::string> read_own_program(std::string_view proc_root);

}  // namespace kx::procfs
