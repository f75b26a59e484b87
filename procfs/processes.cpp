#include "procfs/processes.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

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
  comm_matcher matcher;
  matcher.feed(comm);
  return matcher.matched();
}

void comm_matcher::feed(std::string_view piece) {
  utf8_.feed(piece);
  for (const char c : piece) {
    if (phase_ == phase::passed || phase_ == phase::failed || !utf8_.can_still_be_valid()) {
      return;
    }
    held_[held_size_++] = c;
    step(false);
  }
}

void comm_matcher::step(bool at_end) {
  // No character lowercases to whitespace or from it, so trimming first changes nothing. Past the
  // leading whitespace, the first GAME_COMM_PREFIX.size() bytes decide: the prefix holds no
  // whitespace, so trimming the end cannot reach into it, and a non-ASCII character among them
  // fails the comparison either way (see the note on lowercasing above).
  while (held_size_ > 0 && phase_ == phase::skipping_whitespace) {
    // A whitespace character is up to three bytes long; a shorter hold may still become one.
    if (static_cast<unsigned char>(held_[0]) >= 0x80 && held_size_ < 3 && !at_end) {
      return;
    }
    const std::size_t n = whitespace_prefix_length({held_, held_size_});
    if (n == 0) {
      phase_ = phase::comparing;
      break;
    }
    std::memmove(held_, held_ + n, held_size_ - n);
    held_size_ -= n;
  }
  for (std::size_t i = 0; i < held_size_ && phase_ == phase::comparing; ++i) {
    if (ascii_lower(held_[i]) != GAME_COMM_PREFIX[compared_]) {
      phase_ = phase::failed;
    } else if (++compared_ == GAME_COMM_PREFIX.size()) {
      phase_ = phase::passed;
    }
  }
  if (phase_ != phase::skipping_whitespace) {
    held_size_ = 0;
  }
}

bool comm_matcher::matched() const {
  comm_matcher ended = *this;
  ended.step(true);
  return ended.phase_ == phase::passed && ended.utf8_.is_valid_whole();
}

bool is_game_process(std::span<char> cmdline, std::string_view comm) {
  return is_game_command_line(cmdline) || is_game_comm(comm);
}

bool is_game_process_at(int proc_fd, std::uint32_t pid, std::span<char> buffer) {
  // Paths come from the number, so "0042" and "+42" both read the files of 42. Both files are
  // read to their end before either answer counts, so every examined process costs the same
  // reads, and a file that fails part-way counts as empty.
  char path[32];
  command_line_matcher cmdline;
  const bool cmdline_read =
      read_file_in_pieces(proc_fd, format_pid_path(path, pid, "cmdline"), buffer,
                          [&](std::span<char> piece) { cmdline.feed(piece); })
          .has_value();
  comm_matcher comm;
  const bool comm_read =
      read_file_in_pieces(proc_fd, format_pid_path(path, pid, "comm"), buffer,
                          [&](std::span<char> piece) {
                            comm.feed({piece.data(), piece.size()});
                          })
          .has_value();
  return (cmdline_read && cmdline.matched()) || (comm_read && comm.matched());
}

game_scan find_game_processes(std::string_view proc_root) {
  game_scan scan;
  auto listing = base::directory::open(std::string(proc_root).c_str());
  if (!listing) {
    return scan;
  }
  // Reused for every process: a scan allocates this and nothing else, whatever the files hold.
  const piece_buffer buffer;
  // A failed listing ends the scan like its end, and what was found so far is answered.
  while (const char* name = listing->next()) {
    const auto pid = parse_pid(name);
    if (!pid) {
      continue;
    }
    // The files are opened relative to the listing's descriptor.
    const bool game = is_game_process_at(listing->fd(), *pid, buffer.span());
    ++scan.scanned_count;
    if (game) {
      scan.pids[scan.pid_count++] = *pid;
      if (scan.pid_count == MAX_GAME_PROCESSES) {
        break;
      }
    }
  }
  return scan;
}

}  // namespace kx::procfs
