#include "procfs/processes.h"

#include <charconv>
#include <cstring>
#include <string>

#include "base/byte_buffer.h"
#include "base/directory.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

// The game test is defined on text decoded leniently (invalid UTF-8 becomes U+FFFD) and then
// lowercased by the full Unicode mapping. It only asks whether ASCII names occur in that text,
// and for that it is enough to lowercase the ASCII capitals of the raw bytes and search bytes:
// - decoding keeps every ASCII byte as it is: a valid multi-byte sequence holds no ASCII byte,
//   and a maximal invalid subpart is a lead byte and continuation bytes, all 0x80 or above, so
//   it never swallows an ASCII byte;
// - every character that is not ASCII lowercases to text holding a non-ASCII byte, except
//   U+0130 (to "i" and U+0307) and U+212A (to "k"); the names hold neither "i" nor "k". So what
//   such a character becomes can be neither part of a match nor bridge two halves of one.
// So a name occurs in the decoded, lowercased text exactly when it occurs in the raw bytes with
// A-Z lowercased. The same holds for the prefix test of comm.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// What the shortcut above relies on, and that every name holds the comm prefix (used to rule
// out most command lines with one search).
constexpr bool is_lowercase_ascii_without_i_or_k(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z') || c == 'i' || c == 'k') {
      return false;
    }
  }
  return true;
}
constexpr bool names_suit_the_byte_search() {
  for (const std::string_view name : GAME_EXE_NAMES) {
    if (!is_lowercase_ascii_without_i_or_k(name) ||
        name.find(GAME_COMM_PREFIX) == std::string_view::npos) {
      return false;
    }
  }
  return is_lowercase_ascii_without_i_or_k(GAME_COMM_PREFIX);
}
static_assert(names_suit_the_byte_search());

bool contains(std::span<const char> haystack, std::string_view needle) {
  // Also keeps an empty read's null pointer away from memmem, which must not get one.
  return haystack.size() >= needle.size() &&
         ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// "{pid}/{leaf}" into `out`, the pid in plain decimal; returns the NUL-terminated path.
const char* format_pid_path(char (&out)[32], std::uint32_t pid, std::string_view leaf) {
  char* end = std::to_chars(out, out + 10, pid).ptr;
  *end++ = '/';
  std::memcpy(end, leaf.data(), leaf.size());
  end[leaf.size()] = '\0';
  return out;
}

// The whole file, or nothing when it cannot be opened or read.
std::span<char> read_or_empty(int dir_fd, const char* path, base::byte_buffer& buffer) {
  if (!read_whole_file_at(dir_fd, path, buffer)) {
    return {};
  }
  return {buffer.data(), buffer.size()};
}

}  // namespace

std::optional<std::uint32_t> parse_pid(std::string_view name) {
  if (!name.empty() && name.front() == '+') {
    name.remove_prefix(1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Leading zeros keep the value at 0, so any number of them passes.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFU) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool is_game_command_line(std::span<char> cmdline) {
  for (char& c : cmdline) {
    c = ascii_lower(c);
  }
  // Every name holds the prefix, so one search rules out almost every process.
  if (!contains(cmdline, GAME_COMM_PREFIX)) {
    return false;
  }
  for (const std::string_view name : GAME_EXE_NAMES) {
    if (contains(cmdline, name)) {
      return true;
    }
  }
  return false;
}

bool is_game_comm(std::string_view comm) {
  if (!is_valid_utf8(comm)) {
    return false;
  }
  // No character lowercases to whitespace or from it, so trimming first changes nothing. Past
  // the trim, a non-ASCII character among the first bytes fails the comparison either way (see
  // the note on lowercasing above).
  const std::string_view trimmed = trim_whitespace(comm);
  if (trimmed.size() < GAME_COMM_PREFIX.size()) {
    return false;
  }
  for (std::size_t i = 0; i < GAME_COMM_PREFIX.size(); ++i) {
    if (ascii_lower(trimmed[i]) != GAME_COMM_PREFIX[i]) {
      return false;
    }
  }
  return true;
}

bool is_game_process(std::span<char> cmdline, std::string_view comm) {
  return is_game_command_line(cmdline) || is_game_comm(comm);
}

game_scan find_game_processes(std::string_view proc_root) {
  game_scan scan;
  auto listing = base::directory::open(std::string(proc_root).c_str());
  if (!listing) {
    return scan;
  }
  // Reused for every process: after the first few, a scan allocates nothing.
  base::byte_buffer cmdline_buffer;
  base::byte_buffer comm_buffer;
  char path[32];
  // A failed listing ends the scan like its end, and what was found so far is answered.
  while (const char* name = listing->next()) {
    const auto pid = parse_pid(name);
    if (!pid) {
      continue;
    }
    // Paths come from the number, so "0042" and "+42" both read the files of 42. Both files are
    // read before either test, so every examined process costs the same reads. They are opened
    // relative to the listing's descriptor.
    const std::span<char> cmdline =
        read_or_empty(listing->fd(), format_pid_path(path, *pid, "cmdline"), cmdline_buffer);
    const std::span<char> comm =
        read_or_empty(listing->fd(), format_pid_path(path, *pid, "comm"), comm_buffer);
    ++scan.scanned_count;
    if (is_game_process(cmdline, {comm.data(), comm.size()})) {
      scan.pids[scan.pid_count++] = *pid;
      if (scan.pid_count == MAX_GAME_PROCESSES) {
        break;
      }
    }
  }
  return scan;
}

}  // namespace kx::procfs
