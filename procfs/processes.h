#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/directory.h"
#include "procfs/read_whole_file.h"

namespace kx::procfs {

// Names that, found anywhere in a lowercased command line, mark a game process; tried in order.
inline constexpr std::array<std::string_view, 4> GAME_EXE_NAMES = {
    "soulframe.x64.exe",
    "soulframe.exe",
    "\\soulframe.x64.exe",
    "/soulframe.x64.exe",
};
// What a lowercased, trimmed comm text must begin with. Linux keeps only 15 bytes of a process
// name in comm, too few for the full executable name.
inline constexpr std::string_view GAME_COMM_PREFIX = "soulframe";
// Most pids one scan reports; the scan stops when it has this many.
inline constexpr std::size_t MAX_GAME_PROCESSES = 16;

// Outcome of one scan of the process list.
struct game_scan {
  // Entries of the listing that were examined as processes, readable or not.
  std::uint32_t scanned_count = 0;
  std::uint8_t pid_count = 0;
  std::array<std::uint32_t, MAX_GAME_PROCESSES> pids = {};

  std::span<const std::uint32_t> found() const { return {pids.data(), pid_count}; }
};

// The pid a /proc entry name spells: one optional leading "+", then decimal digits only (leading
// zeros allowed), at most 4294967295. nullopt for anything else ("-42", "+", "", "self", ".").
std::optional<std::uint32_t> parse_pid(std::string_view name);

// Whether a command line (raw bytes of cmdline, 0 bytes between arguments) holds one of
// GAME_EXE_NAMES after decoding and lowercasing. Lowercases the ASCII capitals of `cmdline` in
// place.
bool is_game_command_line(std::span<char> cmdline);

// Longest of GAME_EXE_NAMES: a name found across the cut between two pieces lies within this
// many bytes of it, less one, on either side.
inline constexpr std::size_t LONGEST_GAME_EXE_NAME = [] {
  std::size_t longest = 0;
  for (const std::string_view name : GAME_EXE_NAMES) {
    longest = name.size() > longest ? name.size() : longest;
  }
  return longest;
}();

// is_game_command_line over a command line that arrives in pieces, for command lines of any
// length: it keeps only the last LONGEST_GAME_EXE_NAME - 1 bytes of what came before.
class command_line_matcher {
 public:
  // Lowercases the ASCII capitals of `piece` in place and looks for the names in it and across
  // the cut from the piece before.
  void feed(std::span<char> piece);
  // Whether a name turned up in what was fed so far.
  bool matched() const { return matched_; }

 private:
  char tail_[LONGEST_GAME_EXE_NAME - 1] = {};
  std::size_t tail_size_ = 0;
  bool matched_ = false;
};

// Whether a comm text (raw bytes) is valid UTF-8 and, lowercased and trimmed of whitespace,
// begins with GAME_COMM_PREFIX.
bool is_game_comm(std::string_view comm);

// The game test on the two texts of one process: the command line first, then comm. Lowercases
// `cmdline` in place.
bool is_game_process(std::span<char> cmdline, std::string_view comm);

// The game test on the process `pid` of the /proc directory `proc_fd`: its cmdline is read to
// its end through `buffer` (an unreadable file counts as empty) and tested as it is read, in
// memory that stays the same whatever its length; then its comm, which the kernel writes short,
// is read whole into `buffer` and tested.
bool is_game_process_at(int proc_fd, std::uint32_t pid, std::span<char> buffer);

// The game processes of one listing of a /proc tree, one at a time in listing order. Every entry
// whose name is a pid is examined with is_game_process_at, in one buffer allocated up front: the
// pass costs the same memory whatever the files hold. A root that cannot be listed yields
// nothing; a listing that fails part-way ends the walk there.
class game_process_walk {
 public:
  explicit game_process_walk(std::string_view proc_root);

  // The next game pid, or nullopt at the end of the listing.
  std::optional<std::uint32_t> next();
  // Entries examined as processes so far, readable or not, games included.
  std::uint32_t examined() const { return examined_; }

 private:
  std::optional<base::directory> listing_;
  piece_buffer buffer_;
  std::uint32_t examined_ = 0;
};

// One walk over the listing of `proc_root` that stops at the MAX_GAME_PROCESSES-th game pid.
game_scan find_game_processes(std::string_view proc_root);

}  // namespace kx::procfs
