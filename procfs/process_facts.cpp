#include "procfs/process_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/processes.h"
#include "procfs/read_whole_file.h"

namespace kx::procfs {
namespace {

// What a command line fed piece by piece shows: its head, its length, and whether the helper's
// command-line test finds the game's name in it, and in argument 0 alone.
class command_line_scan {
 public:
  void feed(std::string_view piece) {
    head_.append(piece.substr(0, std::min(piece.size(), COMMAND_LINE_HEAD - head_.size())));
    length_ += piece.size();
    // The test lowercases what it is given, so it gets copies, a bounded piece at a time.
    char copy[4096];
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), sizeof copy);
      std::memcpy(copy, piece.data(), n);
      if (in_program_) {
        const void* zero = std::memchr(copy, '\0', n);
        const std::size_t program =
            zero == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(zero) - copy);
        program_.feed({copy, program});
        in_program_ = zero == nullptr;
      }
      anywhere_.feed({copy, n});
      piece.remove_prefix(n);
    }
  }
  std::string& head() { return head_; }
  std::uint64_t length() const { return length_; }
  bool holds_game_name() const { return anywhere_.matched(); }
  // The name is only in a later argument: a launcher such as "cmd.exe /c soulframe.x64.exe".
  bool names_game_only_in_arguments() const { return !program_.matched() && anywhere_.matched(); }

 private:
  std::string head_;
  std::uint64_t length_ = 0;
  command_line_matcher anywhere_;
  command_line_matcher program_;
  bool in_program_ = true;
};

command_line_scan scan_whole(std::string_view cmdline) {
  command_line_scan scan;
  scan.feed(cmdline);
  return scan;
}

match_kind classify(bool holds_game_name, std::string_view comm) {
  if (holds_game_name) {
    return match_kind::command_line;
  }
  if (is_game_comm(comm)) {
    return match_kind::comm;
  }
  return match_kind::none;
}

// The whole file, or nothing when it cannot be read; `found` tells which.
std::string read_text(std::string_view proc_root, std::uint32_t pid, std::string_view leaf,
                      bool& found) {
  base::byte_buffer buffer;
  const std::string path = proc_path(proc_root, pid, leaf);
  const auto content = read_whole_file(path.c_str(), buffer);
  if (!content) {
    return {};
  }
  found = true;
  return std::string(*content);
}

}  // namespace

match_kind classify_match(std::string_view cmdline, std::string_view comm) {
  return classify(scan_whole(cmdline).holds_game_name(), comm);
}

bool names_game_only_in_arguments(std::string_view cmdline) {
  return scan_whole(cmdline).names_game_only_in_arguments();
}

std::optional<char> parse_stat_state(std::string_view stat_text) {
  // "pid (comm) S ...": comm may hold ") ", so the last parenthesis ends it.
  const auto paren = stat_text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat_text.size() ||
      stat_text[paren + 1] != ' ') {
    return std::nullopt;
  }
  return stat_text[paren + 2];
}

process_facts read_process_facts(std::string_view proc_root, std::uint32_t pid) {
  process_facts facts;
  facts.pid = pid;
  bool found = false;
  const std::string stat = read_text(proc_root, pid, "stat", found);
  facts.exists = found;
  facts.state = parse_stat_state(stat).value_or('?');
  command_line_scan cmdline;
  char piece[16 * 1024];
  const auto read = read_file_in_pieces(
      AT_FDCWD, proc_path(proc_root, pid, "cmdline").c_str(), piece,
      [&](std::span<char> bytes) {
        cmdline.feed({bytes.data(), bytes.size()});
      },
      ARGUMENT_TEXT_LIMIT);
  if (read) {
    facts.cmdline = std::move(cmdline.head());
    facts.cmdline_length = cmdline.length();
  }
  // comm and status are short texts that the kernel writes itself.
  facts.comm = read_text(proc_root, pid, "comm", found);
  facts.status = parse_status(read_text(proc_root, pid, "status", found));
  facts.match = classify(read && cmdline.holds_game_name(), facts.comm);
  facts.launcher = read && cmdline.names_game_only_in_arguments();
  // Not the directory itself: the kernel keeps world-readable directories such as /proc/PID
  // with the process's own user even when it is not dumpable.
  struct stat info = {};
  if (::stat(proc_path(proc_root, pid, "environ").c_str(), &info) == 0) {
    facts.proc_owner = info.st_uid;
  }
  return facts;
}

bool has_process_entry(std::string_view proc_root, std::uint32_t pid) {
  struct stat info = {};
  return ::stat(proc_path(proc_root, pid, "").c_str(), &info) == 0;
}

std::optional<std::string> read_own_program(std::string_view proc_root) {
  base::byte_buffer buffer;
  const auto text = read_link_at(AT_FDCWD, proc_path(proc_root, "self/exe").c_str(), buffer);
  if (!text) {
    return std::nullopt;
  }
  return std::string(*text);
}

}  // namespace kx::procfs
