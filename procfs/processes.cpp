#include "procfs/processes.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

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
// A-Z lowercased. The same holds for the prefix test of comm. And since each byte is judged
// alone and nothing is decoded, lowercasing a file piece by piece gives the bytes that
// lowercasing it whole would, wherever the cuts fall, even inside a character.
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

// Whether lowercased text holds one of the names.
bool holds_a_name(std::span<const char> lowered) {
  // Every name holds the prefix, so one search rules out almost every process.
  if (!contains(lowered, GAME_COMM_PREFIX)) {
    return false;
  }
  for (const std::string_view name : GAME_EXE_NAMES) {
    if (contains(lowered, name)) {
      return true;
    }
  }
  return false;
}

// "{pid}/{leaf}" into `out`, the pid in plain decimal; returns the NUL-terminated path.
const char* format_pid_path(char (&out)[32], std::uint32_t pid, std::string_view leaf) {
  char* end = std::to_chars(out, out + 10, pid).ptr;
  *end++ = '/';
  std::memcpy(end, leaf.data(), leaf.size());
  end[leaf.size()] = '\0';
  return out;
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
  command_line_matcher matcher;
  matcher.feed(cmdline);
  return matcher.matched();
}

void command_line_matcher::feed(std::span<char> piece) {
  if (matched_ || piece.empty()) {
    return;
  }
  for (char& c : piece) {
    c = ascii_lower(c);
  }
  constexpr std::size_t KEEP = LONGEST_GAME_EXE_NAME - 1;
  // A name that crosses the cut has at most KEEP bytes on either side of it. One that lies wholly
  // in the tail was found with the piece before.
  if (tail_size_ > 0) {
    char seam[2 * KEEP];
    const std::size_t head = std::min(piece.size(), KEEP);
    std::memcpy(seam, tail_, tail_size_);
    std::memcpy(seam + tail_size_, piece.data(), head);
    matched_ = holds_a_name({seam, tail_size_ + head});
  }
  matched_ = matched_ || holds_a_name(piece);
  if (piece.size() >= KEEP) {
    std::memcpy(tail_, piece.data() + piece.size() - KEEP, KEEP);
    tail_size_ = KEEP;
  } else {
    const std::size_t kept = std::min(tail_size_, KEEP - piece.size());
    std::memmove(tail_, tail_ + tail_size_ - kept, kept);
    std::memcpy(tail_ + kept, piece.data(), piece.size());
    tail_size_ = kept + piece.size();
  }
}

bool is_game_comm(std::string_view comm) {
  // No character lowercases to whitespace or from it, so trimming first changes nothing; and
  // a non-ASCII character among the first bytes fails the comparison either way (see the note
  // on lowercasing above).
  if (!is_valid_utf8(comm)) {
    return false;
  }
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

bool is_game_process_at(int proc_fd, std::uint32_t pid, std::span<char> buffer) {
  // Paths come from the number, so "0042" and "+42" both read the files of 42. Both files are
  // read before either answer counts, so every examined process costs the same reads, and a
  // file that fails part-way counts as empty.
  char path[32];
  command_line_matcher cmdline;
  const bool cmdline_read =
      read_file_in_pieces(
          proc_fd, format_pid_path(path, pid, "cmdline"), buffer,
          [&](std::span<char> piece) { cmdline.feed(piece); }, ARGUMENT_TEXT_LIMIT)
          .has_value();
  // The kernel writes at most 64 bytes of comm (a task's name, or a kernel worker's with its
  // work queue), so one buffer holds it whole.
  const auto comm = read_short_file_at(proc_fd, format_pid_path(path, pid, "comm"), buffer);
  return (cmdline_read && cmdline.matched()) || (comm && is_game_comm(*comm));
}

game_process_walk::game_process_walk(std::string_view proc_root) {
  auto listing = base::directory::open(std::string(proc_root).c_str());
  if (listing) {
    listing_.emplace(*std::move(listing));
  }
}

std::optional<std::uint32_t> game_process_walk::next() {
  if (!listing_) {
    return std::nullopt;
  }
  // A failed listing ends the walk like its end, and what was found so far stands.
  while (const char* name = listing_->next()) {
    const auto pid = parse_pid(name);
    if (!pid) {
      continue;
    }
    ++examined_;
    // The files are opened relative to the listing's descriptor.
    if (is_game_process_at(listing_->fd(), *pid, buffer_.span())) {
      return pid;
    }
  }
  return std::nullopt;
}

game_scan find_game_processes(std::string_view proc_root) {
  game_scan scan;
  game_process_walk walk(proc_root);
  while (scan.pid_count < MAX_GAME_PROCESSES) {
    const auto pid = walk.next();
    if (!pid) {
      break;
    }
    scan.pids[scan.pid_count++] = *pid;
  }
  scan.scanned_count = walk.examined();
  return scan;
}

}  // namespace kx::procfs
