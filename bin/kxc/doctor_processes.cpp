// The process checks of kxc doctor: a test read of each game process, and why it or the lookups
// of its prefix and log fail.

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "bin/kxc/accounts.h"
#include "bin/kxc/doctor_checks.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/memory_reads.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

// Collects what the kernel's ptrace rules depend on and adds each cause judge_refusal returns, as
// a cause line with its fix; called only after an EACCES or EPERM.
void explain_refusal(report& r, const check_context& c, const process_facts& facts) {
  refusal_facts f;
  f.root = c.self.status.real_uid && *c.self.status.real_uid == 0;
  f.capable = c.helper.hello().ptrace_capable;
  f.scope = c.scope;
  f.obstacles = find_access_obstacles(facts, c.self);
  // The labels are set only when the process's status gives the id; otherwise they keep their
  // defaults.
  if (facts.status.effective_uid) {
    f.process_user = user_label(*facts.status.effective_uid);
  }
  if (facts.status.effective_gid) {
    f.process_group = group_label(*facts.status.effective_gid);
  }
  f.file_has_capability = c.file.has_ptrace;
  f.capability_blocked = c.file.capability_blocked;
  r.causes(judge_refusal(f, c.helper_path));
}

// Asks the helper for the prefix and log, and says why they are missing where kxc can tell.
void check_lookups(report& r, check_context& c, const process_facts& facts,
                   const std::string& name) {
  // The outer result fails only when the conversation itself fails; the inner optional is empty
  // when the helper found no prefix. Returning on that first failure means the log is never asked
  // for.
  const auto prefix = c.helper.get_wine_prefix(facts.pid);
  if (!prefix) {
    c.conversation_failed = true;
    report_conversation_failure(c.helper, prefix.error(), "GetWinePrefix");
    return;
  }
  const auto log = c.helper.find_log_file(facts.pid);
  if (!log) {
    c.conversation_failed = true;
    report_conversation_failure(c.helper, log.error(), "FindLogFile");
    return;
  }
  std::optional<absence> missing_prefix;
  std::optional<absence> missing_log;
  // Only a missing lookup is explained; a found prefix or log leaves its absence empty and reports
  // nothing.
  if (!*prefix) {
    missing_prefix = explain_absence(c.proc_root, lookup_kind::prefix, facts.pid, c.self);
  }
  if (!*log) {
    missing_log = explain_absence(c.proc_root, lookup_kind::log, facts.pid, c.self);
  }
  // True for an absence caused by a permission refusal, whether the kernel refused it or the
  // helper did.
  const auto refused = [](const std::optional<absence>& a) {
    return a && (a->reason == absence_reason::not_permitted ||
                 a->reason == absence_reason::helper_refused);
  };
  // Both missing because reading was not permitted gives one combined warning that uses the
  // prefix's errno and obstacle. If the prefix was not permitted but the log was refused by the
  // helper, the loop below gives two separate warnings instead. The refused checks guarantee both
  // optionals hold values before their reasons are read.
  if (refused(missing_prefix) && refused(missing_log) &&
      missing_prefix->reason == absence_reason::not_permitted &&
      missing_log->reason == absence_reason::not_permitted) {
    r.warn(concat(name,
                  ": its Wine prefix and log file cannot be learned: its environment and "
                  "open files may not be read (",
                  describe_errno(static_cast<std::uint32_t>(missing_prefix->error_number)), ")",
                  missing_prefix->obstacle.empty() ? "" : concat(": ", missing_prefix->obstacle)));
    return;
  }
  // A process that vanished or exited since its read is skipped without a word for that lookup.
  for (const auto& [what, missing] :
       {std::pair{lookup_kind::prefix, missing_prefix}, std::pair{lookup_kind::log, missing_log}}) {
    if (!missing || missing->reason == absence_reason::no_such_process ||
        missing->reason == absence_reason::exited) {
      continue;
    }
    const std::string text = concat(name, what == lookup_kind::prefix ? ": Wine prefix " : ": log ",
                                    absence_note(what, *missing));
    // Refusals are warnings because they can be fixed; other reasons are given as information.
    if (refused(missing)) {
      r.warn(text);
    } else {
      r.info(text);
    }
  }
}

}  // namespace

// `asked`: the person named the process; a missing one is then a failure, not news.
void check_process(report& r, check_context& c, std::uint32_t pid, bool asked) {
  // The facts come from proc_root before the helper is asked anything, so missing and zombie
  // processes never reach it.
  const process_facts facts = procfs::read_process_facts(c.proc_root, pid);
  const std::string name = concat("process ", std::to_string(pid));
  // An exited process is a failure only when the user named it; one found by the search may simply
  // have ended since.
  if (!facts.exists) {
    if (asked) {
      r.fail(concat(name, ": no such process"));
    } else {
      r.info(concat(name, ": has exited since the search"));
    }
    return;
  }
  if (facts.state == 'Z') {
    r.info(concat(name, ": a zombie (exited, not yet reaped); it has no memory left to read"));
    return;
  }
  // namespace_pids lists the pid at each nesting level, innermost last. With the process's list
  // {8123, 42} and kxc's {900}, two levels exceed one, so it is noted as pid 42 inside and 8123
  // outside. This is only a note, and the checks go on.
  if (facts.status.namespace_pids.size() > 1 &&
      facts.status.namespace_pids.size() > c.self.status.namespace_pids.size()) {
    r.info(concat(name, " runs in a container or another pid namespace (pid ",
                  std::to_string(facts.status.namespace_pids.back()),
                  " inside it); the helper sees it from outside, where its pid is ",
                  std::to_string(pid)));
  }
  // As with the lookups, the outer result is the conversation, while error_number is the helper's
  // own failure to list the regions.
  const auto list = c.helper.list_regions(pid);
  if (!list) {
    c.conversation_failed = true;
    report_conversation_failure(c.helper, list.error(), "ListRegions");
    return;
  }
  if (list->error_number) {
    r.fail(concat(name, ": cannot list its regions: ", describe_errno(*list->error_number)));
    // Only permission errors have causes worth explaining; other errnos stop at the failure line.
    if (*list->error_number == EACCES || *list->error_number == EPERM) {
      explain_refusal(r, c, facts);
    }
    return;
  }
  if (list->regions.empty()) {
    r.warn(concat(name, ": lists no region to read"));
  } else {
    // The test read uses the start of the first listed region, with a buffer of TEST_READ_LENGTH
    // bytes.
    std::uint8_t bytes[TEST_READ_LENGTH];
    const std::uint64_t address = list->regions.front().start;
    const auto outcome = c.helper.read_memory(pid, address, bytes);
    if (!outcome) {
      c.conversation_failed = true;
      report_conversation_failure(c.helper, outcome.error(), "ReadMemory");
      return;
    }
    // A failed outcome is expected to carry an errno, which is dereferenced without a check.
    if (!outcome->ok()) {
      r.fail(concat(name, ": a test read at ", format_address(address),
                    " failed: ", describe_errno(*outcome->error_number)));
      if (*outcome->error_number == EPERM || *outcome->error_number == EACCES) {
        explain_refusal(r, c, facts);
      }
      return;
    }
    r.ok(concat(name, ": a test read of ", std::to_string(outcome->count), " bytes at ",
                format_address(address), " works"));
  }
  // Reached after a working read or an empty region list; a failed listing or read returns before
  // the lookups are tried.
  check_lookups(r, c, facts, name);
}

// The game processes the helper finds, each checked unless it is another user's: that one is
// theirs to read, not this user's problem.
void check_games(report& r, check_context& c) {
  const auto scan = c.helper.find_processes();
  if (!scan) {
    c.conversation_failed = true;
    report_conversation_failure(c.helper, scan.error(), "FindProcesses");
    return;
  }
  // scanned_count tells the user how many processes were searched, to show the search ran and
  // simply matched nothing.
  if (scan->pids.empty()) {
    r.info(concat("no game process found among ", std::to_string(scan->scanned_count),
                  " processes. If the game runs in a container with its own process list (for "
                  "example a Flatpak), the helper cannot see it from here"));
    r.fix("start the host application, and with it the helper, inside that container");
    return;
  }
  // At the limit the helper's list may be cut short, so proc_root is searched again for games it
  // left out.
  if (scan->pids.size() >= procfs::MAX_GAME_PROCESSES) {
    const std::vector<std::uint32_t> more = find_unreported_games(c.proc_root, scan->pids);
    r.warn(concat("the helper found ", std::to_string(scan->pids.size()), " game processes",
                  limit_note(scan->pids.size(), more), "; a host application sees only the first ",
                  std::to_string(procfs::MAX_GAME_PROCESSES)));
  }
  // Root is never skipped. Others skip another user's process only when its effective uid is
  // known; without a uid it is checked anyway.
  const bool root = c.self.status.real_uid && *c.self.status.real_uid == 0;
  for (const std::uint32_t pid : scan->pids) {
    const process_facts facts = procfs::read_process_facts(c.proc_root, pid);
    if (!root && find_access_obstacles(facts, c.self).other_user && facts.status.effective_uid) {
      r.info(concat("process ", std::to_string(pid), ": another user's (",
                    user_label(*facts.status.effective_uid),
                    "), so not yours to read; not checked (name it to check it anyway)"));
      continue;
    }
    // asked is false, so a game that exited after the search is information rather than a failure.
    check_process(r, c, pid, false);
    if (c.conversation_failed) {
      return;
    }
  }
}

}  // namespace kx::kxc
