/*
 * Gathers facts about one process from files under a given proc root into process_facts: stat for
 * existence and state, cmdline read in pieces, comm, status, and the owner of environ. From these
 * it derives a match kind, access obstacles, and labels. command_line_scan holds the only running
 * state: a bounded head, the total length, and two matchers, one fed the whole line and one fed
 * argument 0 only. Labels are built in two steps. label_codes picks codes in a fixed order, and
 * describe_labels turns each code into text. It reads fields that the code's presence shows were
 * set: other_user needs both real uids, and nested needs namespace pids.
 */
#include "bin/kxc/process_facts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "base/byte_buffer.h"
#include "bin/kxc/format.h"
#include "procfs/proc_path.h"
#include "procfs/processes.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::kxc {
namespace {

// What kxc learns from a command line fed piece by piece: its head, its length, and whether the
// helper's command-line test finds the game's name in it, and in argument 0 alone.
class command_line_scan {
 public:
  void feed(std::string_view piece) {
    // head_ never exceeds COMMAND_LINE_HEAD, so the subtraction cannot wrap. Once full, later
    // pieces add nothing.
    head_.append(piece.substr(0, std::min(piece.size(), COMMAND_LINE_HEAD - head_.size())));
    // The length counts every byte, including those past the head.
    length_ += piece.size();
    // The test lowercases what it is given, so it gets copies, a bounded piece at a time.
    char copy[4096];
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), sizeof copy);
      std::memcpy(copy, piece.data(), n);
      // in_program_ stays true until the first NUL, so an argument 0 split across pieces reaches
      // program_ whole. Once the NUL is seen, later pieces skip this branch.
      if (in_program_) {
        const void* zero = std::memchr(copy, '\0', n);
        const std::size_t program =
            zero == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(zero) - copy);
        program_.feed({copy, program});
        in_program_ = zero == nullptr;
      }
      // anywhere_ sees every byte, NUL separators included.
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
  procfs::command_line_matcher anywhere_;
  procfs::command_line_matcher program_;
  // Starts true because a command line begins with argument 0.
  bool in_program_ = true;
};

// Plain strings go through the same scan as streamed reads, so classify_match agrees with
// read_process_facts.
command_line_scan scan_whole(std::string_view cmdline) {
  command_line_scan scan;
  scan.feed(cmdline);
  return scan;
}

match_kind classify(bool holds_game_name, std::string_view comm) {
  // A command-line match takes precedence over a comm match.
  if (holds_game_name) {
    return match_kind::command_line;
  }
  if (procfs::is_game_comm(comm)) {
    return match_kind::comm;
  }
  return match_kind::none;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Trailing characters ("12a") and empty text both give nullopt rather than a partial value.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string read_text(std::string_view proc_root, std::uint32_t pid, std::string_view leaf,
                      bool& found) {
  base::byte_buffer buffer;
  const std::string path = procfs::proc_path(proc_root, pid, leaf);
  const auto content = procfs::read_whole_file(path.c_str(), buffer);
  if (!content) {
    return {};
  }
  found = true;
  return std::string(*content);
}

bool is_nested(const process_facts& process, const process_facts& self) {
  // Nested means more NSpid levels than kxc's own, and more than one: "NSpid: 4242 7" against a
  // single level is nested, and describe_labels shows the innermost pid, 7.
  return process.status.namespace_pids.size() > 1 &&
         process.status.namespace_pids.size() > self.status.namespace_pids.size();
}

bool is_other_user(const process_facts& process, const process_facts& self) {
  // An unknown uid on either side never counts as another user.
  return process.status.real_uid && self.status.real_uid &&
         *process.status.real_uid != *self.status.real_uid;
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
  // The test needs ") " followed by one more character: "1 (a) S" gives 'S'.
  if (paren == std::string_view::npos || paren + 2 >= stat_text.size() ||
      stat_text[paren + 1] != ' ') {
    return std::nullopt;
  }
  return stat_text[paren + 2];
}

// '?' from read_process_facts, and any other letter not listed, give "unknown".
std::string_view state_name(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting for the disk";
    case 'Z':
      return "zombie";
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a debugger";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

status_fields parse_status(std::string_view status_text) {
  status_fields fields;
  procfs::line_splitter lines(status_text);
  while (const auto line = lines.next()) {
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line->substr(0, colon);
    procfs::field_splitter values(line->substr(colon + 1));
    // Uid and Gid lines list real, effective, saved and filesystem ids; the fourth is not read. A
    // missing or unparsable value stays nullopt.
    if (key == "Uid" || key == "Gid") {
      const bool uid = key == "Uid";
      if (const auto real = values.next()) {
        (uid ? fields.real_uid : fields.real_gid) = parse_number<std::uint32_t>(*real, 10);
      }
      if (const auto effective = values.next()) {
        (uid ? fields.effective_uid : fields.effective_gid) =
            parse_number<std::uint32_t>(*effective, 10);
      }
      if (const auto saved = values.next()) {
        (uid ? fields.saved_uid : fields.saved_gid) = parse_number<std::uint32_t>(*saved, 10);
      }
    } else if (key == "NSpid") {
      // NSpid lists the pid from the outermost namespace to the innermost; unparsable entries are
      // skipped.
      while (const auto value = values.next()) {
        if (const auto pid = parse_number<std::uint32_t>(*value, 10)) {
          fields.namespace_pids.push_back(*pid);
        }
      }
    } else if (key == "CapEff" || key == "CapBnd") {
      if (const auto value = values.next()) {
        (key == "CapEff" ? fields.effective_capabilities : fields.bounding_capabilities) =
            parse_number<std::uint64_t>(*value, 16);
      }
    } else if (key == "NoNewPrivs") {
      const auto value = values.next();
      // A NoNewPrivs line without "1" (even an empty one) gives false.
      fields.no_new_privileges = value && *value == "1";
    }
  }
  return fields;
}

process_facts read_process_facts(std::string_view proc_root, std::uint32_t pid) {
  process_facts facts;
  facts.pid = pid;
  bool found = false;
  const std::string stat = read_text(proc_root, pid, "stat", found);
  facts.exists = found;
  // An unreadable stat yields an empty string, so the state becomes '?'.
  facts.state = parse_stat_state(stat).value_or('?');
  command_line_scan cmdline;
  char piece[16 * 1024];
  const auto read =
      procfs::read_file_in_pieces(AT_FDCWD, procfs::proc_path(proc_root, pid, "cmdline").c_str(),
                                  piece, [&](std::span<char> bytes) {
                                    cmdline.feed({bytes.data(), bytes.size()});
                                  });
  if (read) {
    facts.cmdline = std::move(cmdline.head());
    facts.cmdline_length = cmdline.length();
  }
  // comm and status are short texts that the kernel writes itself.
  facts.comm = read_text(proc_root, pid, "comm", found);
  // found is reused here but was read right after stat, so it no longer matters.
  facts.status = parse_status(read_text(proc_root, pid, "status", found));
  facts.match = classify(read && cmdline.holds_game_name(), facts.comm);
  facts.launcher = read && cmdline.names_game_only_in_arguments();
  // Not the directory itself: the kernel keeps world-readable directories such as /proc/PID
  // with the process's own user even when it is not dumpable.
  struct stat info = {};
  if (::stat(procfs::proc_path(proc_root, pid, "environ").c_str(), &info) == 0) {
    facts.proc_owner = info.st_uid;
  }
  return facts;
}

std::optional<bool> is_undumpable(const process_facts& process) {
  // Undumpable means the proc files belong to root while the process runs as someone else: owner 0
  // with euid 1000 gives true. If either is unknown, the result is nullopt.
  if (!process.proc_owner || !process.status.effective_uid) {
    return std::nullopt;
  }
  return *process.proc_owner == 0 && *process.status.effective_uid != 0;
}

access_obstacles find_access_obstacles(const process_facts& process, const process_facts& self) {
  access_obstacles found;
  const auto differs = [](const std::optional<std::uint32_t>& id,
                          const std::optional<std::uint32_t>& mine) {
    return id && mine && *id != *mine;
  };
  const status_fields& target = process.status;
  const std::optional<std::uint32_t> uid = self.status.real_uid;
  const std::optional<std::uint32_t> gid = self.status.real_gid;
  // Each of the target's real, effective and saved ids is compared with kxc's real id, so any one
  // differing marks another user.
  found.other_user = differs(target.real_uid, uid) || differs(target.effective_uid, uid) ||
                     differs(target.saved_uid, uid);
  found.other_group = differs(target.real_gid, gid) || differs(target.effective_gid, gid) ||
                      differs(target.saved_gid, gid);
  // Unknown dumpability counts as no obstacle.
  found.not_dumpable = is_undumpable(process).value_or(false);
  return found;
}

std::vector<std::string> label_codes(const process_facts& process, const process_facts& self,
                                     bool holds_log) {
  std::vector<std::string> codes;
  // The first code always names the match kind. A process that no longer matches is "gone" when
  // its stat could not be read.
  switch (process.match) {
    case match_kind::command_line:
      codes.emplace_back("by_command_line");
      break;
    case match_kind::comm:
      codes.emplace_back("by_comm");
      break;
    case match_kind::none:
      codes.emplace_back(process.exists ? "no_longer_matches" : "gone");
      break;
  }
  if (process.state == 'Z') {
    codes.emplace_back("zombie");
  }
  if (process.launcher) {
    codes.emplace_back("launcher");
  }
  if (holds_log) {
    codes.emplace_back("holds_log");
  }
  if (is_other_user(process, self)) {
    codes.emplace_back("other_user");
  }
  if (is_nested(process, self)) {
    codes.emplace_back("nested_pid_namespace");
  }
  return codes;
}

std::vector<std::string> describe_labels(const process_facts& process, const process_facts& self,
                                         bool holds_log) {
  std::vector<std::string> labels;
  for (const std::string& code : label_codes(process, self, holds_log)) {
    // Labels follow label_codes' order, and a code with no text here is dropped.
    if (code == "gone") {
      labels.emplace_back("gone (exited since the search)");
    } else if (code == "zombie") {
      labels.emplace_back("zombie (exited, not yet reaped)");
    } else if (code == "launcher") {
      labels.emplace_back("launcher (names the game only in an argument)");
    } else if (code == "holds_log") {
      labels.emplace_back("holds the log");
    } else if (code == "other_user") {
      labels.push_back(
          concat("another user's (uid ", std::to_string(*process.status.real_uid), ")"));
    } else if (code == "nested_pid_namespace") {
      labels.push_back(concat("in another pid namespace (pid ",
                              std::to_string(process.status.namespace_pids.back()), " inside it)"));
    } else if (code == "by_command_line") {
      labels.emplace_back("matched by command line");
    } else if (code == "by_comm") {
      labels.emplace_back("matched by process name");
    } else if (code == "no_longer_matches") {
      labels.emplace_back("no longer matches");
    }
  }
  return labels;
}

}  // namespace kx::kxc
