/*
 * Turns the facts read from /proc into codes for scripts and words for people. label_codes decides
 * which labels apply, comparing a process with kxc's own facts from own_facts. describe_labels
 * maps each code to one text, in the same order. find_access_obstacles and is_undumpable judge
 * ptrace obstacles from the status ids. command_line_for_people cuts a command line to a screen
 * width and notes the full length when anything was dropped.
 */
#include "bin/kxc/process_labels.h"

#include <unistd.h>

#include "bin/kxc/format.h"

namespace kx::kxc {
namespace {

// How much of a command line fits on a line of `kxc status` or `kxc processes`.
constexpr std::size_t COMMAND_LINE_WIDTH = 160;

// Cuts at width bytes, then steps back while the byte at the cut is a UTF-8 continuation byte
// (10xxxxxx), so no character is split. With width 160 and a two-byte character at bytes 159 and
// 160, 159 bytes are kept. The "..." can make the result width + 3 bytes.
std::string shortened(std::string text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  std::size_t cut = width;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;  // not inside a UTF-8 sequence
  }
  text.resize(cut);
  text += "...";
  return text;
}

// Nested means at least two NSpid levels and more levels than kxc itself has. If self's NSpid is
// unknown (empty), any process with two or more levels counts as nested.
bool is_nested(const process_facts& process, const process_facts& self) {
  return process.status.namespace_pids.size() > 1 &&
         process.status.namespace_pids.size() > self.status.namespace_pids.size();
}

// An unknown uid on either side gives false, so no label.
bool is_other_user(const process_facts& process, const process_facts& self) {
  return process.status.real_uid && self.status.real_uid &&
         *process.status.real_uid != *self.status.real_uid;
}

}  // namespace

process_facts own_facts(std::string_view proc_root) {
  return procfs::read_process_facts(proc_root, static_cast<std::uint32_t>(::getpid()));
}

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

// True only when the /proc files are root's and the effective uid is not root. A root process with
// root-owned files gives false, because the owner then tells nothing.
std::optional<bool> is_undumpable(const process_facts& process) {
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
  // Each of the target's real, effective and saved ids is compared with self's real id only. An id
  // missing on either side never counts as a difference, and unknown dumpability counts as
  // dumpable.
  const std::optional<std::uint32_t> uid = self.status.real_uid;
  const std::optional<std::uint32_t> gid = self.status.real_gid;
  found.other_user = differs(target.real_uid, uid) || differs(target.effective_uid, uid) ||
                     differs(target.saved_uid, uid);
  found.other_group = differs(target.real_gid, gid) || differs(target.effective_gid, gid) ||
                      differs(target.saved_gid, gid);
  found.not_dumpable = is_undumpable(process).value_or(false);
  return found;
}

std::vector<std::string> label_codes(const process_facts& process, const process_facts& self,
                                     bool holds_log) {
  std::vector<std::string> codes;
  switch (process.match) {
    case match_kind::command_line:
      codes.emplace_back("by_command_line");
      break;
    case match_kind::comm:
      codes.emplace_back("by_comm");
      break;
    case match_kind::none:
      // exists separates a process that still runs but fails the game test from one whose /proc
      // directory was gone.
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
    if (code == "gone") {
      labels.emplace_back("gone (exited since the search)");
    } else if (code == "zombie") {
      labels.emplace_back("zombie (exited, not yet reaped)");
    } else if (code == "launcher") {
      labels.emplace_back("launcher (names the game only in an argument)");
    } else if (code == "holds_log") {
      labels.emplace_back("holds the log");
    } else if (code == "other_user") {
      // is_other_user emits this code only when real_uid is set, and is_nested only with two or
      // more NSpid entries. That keeps the dereference here and back() in the next branch valid.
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

std::string_view trim_comm(std::string_view comm) {
  // Removes only trailing line breaks and spaces, byte by byte; leading spaces stay, so "
  // SoulFrame\n" becomes "  SoulFrame".
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) {
    comm.remove_suffix(1);
  }
  return comm;
}

std::vector<std::string_view> split_arguments(std::string_view cmdline) {
  std::vector<std::string_view> words;
  // "a\0b\0" gives {"a", "b"}: the last 0 leaves an empty rest, so the loop ends without an empty
  // word. "a\0\0b" gives {"a", "", "b"}, and text with no 0 at all is one word.
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    words.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    cmdline.remove_prefix(end + 1);
  }
  return words;
}

std::string command_line_for_people(const process_facts& facts) {
  if (facts.cmdline.empty()) {
    return concat("[", printable(trim_comm(facts.comm)), "]");
  }
  std::string text = printable_command_line(facts.cmdline);
  // The line is shown whole only when the printable text fits and nothing was dropped while
  // reading. A kept head shorter than cmdline_length forces the cut form with the total, even when
  // the head alone would fit.
  if (text.size() <= COMMAND_LINE_WIDTH && facts.cmdline.size() == facts.cmdline_length) {
    return text;
  }
  // Cut: the head, and how long the whole is, which may be far more than what kxc kept.
  return concat(shortened(std::move(text), COMMAND_LINE_WIDTH), " (",
                std::to_string(facts.cmdline_length), " bytes in all)");
}

}  // namespace kx::kxc
