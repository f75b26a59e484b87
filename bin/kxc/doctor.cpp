/*
 * Runs kxc doctor. It checks, in order, the session kxc runs in, the helper file and the kernel's
 * Yama setting, then starts the helper and checks either the game processes it finds or the pids
 * named on the command line. Every check writes findings through report, which prints tagged lines
 * under headings and counts failures. Facts from the early checks (whether the file carries
 * CAP_SYS_PTRACE, what blocks it, the ptrace_scope verdict) go into check_context, so a refused
 * listing or read can be explained by judge_refusal. A failed helper conversation stops the
 * process checks and gives EXIT_HELPER; otherwise the result is EXIT_DONE with no failure and
 * EXIT_FAILED with any.
 */
#include "bin/kxc/doctor.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_buffer.h"
#include "bin/kxc/accounts.h"
#include "bin/kxc/command_support.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/format.h"
#include "bin/kxc/process_facts.h"
#include "procfs/proc_path.h"
#include "procfs/processes.h"
#include "procfs/read_whole_file.h"

namespace kx::kxc {
namespace {

constexpr unsigned PTRACE_BIT = 19;  // CAP_SYS_PTRACE
// Tests the bit in the 64-bit capability sets, both those joined from the kernel's two 32-bit
// words and the bounding set read from status.
constexpr std::uint64_t PTRACE_MASK = std::uint64_t{1} << PTRACE_BIT;
constexpr const char* PTRACE_SCOPE_PATH = "/proc/sys/kernel/yama/ptrace_scope";

// Zero-padded to 16 hex digits; the buffer holds those 16 plus the terminating NUL.
std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Findings, printed as they come, grouped under headings; failures are counted for the exit
// status.
class report {
 public:
  explicit report(output& out) : out_(out) {}

  void heading(std::string_view text) { out_.write(concat("\n", text, "\n")); }
  void ok(std::string_view text) { line("ok  ", text); }
  void info(std::string_view text) { line("info", text); }
  void warn(std::string_view text) { line("warn", text); }
  void fail(std::string_view text) {
    ++failures_;
    line("FAIL", text);
  }
  // The indent places the fix under the text of the finding printed just before it.
  void fix(std::string_view text) { out_.write(concat("         fix: ", text, "\n")); }
  // Each cause is printed as info, with its fix only when the fix is non-empty.
  void causes(const std::vector<advice>& found) {
    for (const advice& a : found) {
      info(concat("cause: ", a.problem));
      if (!a.fix.empty()) {
        fix(a.fix);
      }
    }
  }
  void add(const finding& f) {
    switch (f.level) {
      case finding_level::ok:
        ok(f.text);
        break;
      case finding_level::info:
        info(f.text);
        break;
      case finding_level::warn:
        warn(f.text);
        break;
      case finding_level::fail:
        fail(f.text);
        break;
    }
    if (!f.fix.empty()) {
      fix(f.fix);
    }
  }
  int failures() const { return failures_; }

 private:
  void line(std::string_view tag, std::string_view text) {
    out_.write(concat("  [", tag, "] ", text, "\n"));
  }

  output& out_;
  int failures_ = 0;
};

// exists stays false when the path is empty or stat fails; run_doctor then does not try to start
// the helper.
struct helper_file_facts {
  bool exists = false;
  bool has_ptrace = false;  // carries cap_sys_ptrace+ep
  // Why the kernel would not give the helper a file capability in this session.
  std::optional<advice> capability_blocked;
};

// The capability sets of process `pid` from the kernel; nullopt when it will not say.
std::optional<capability_sets> read_capability_sets(pid_t pid) {
  // Version 3 fills two 32-bit words per set, data[0] holding bits 0 to 31 and data[1] bits 32 to
  // 63. Example: effective words 0x80000 and 0 join to 0x80000, which has bit 19 set.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, pid};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::nullopt;
  }
  const auto join = [](std::uint32_t low, std::uint32_t high) {
    return (std::uint64_t{high} << 32) | low;
  };
  return capability_sets{join(data[0].effective, data[1].effective),
                         join(data[0].permitted, data[1].permitted)};
}

bool bounding_allows_ptrace(const status_fields& self) {
  // An unknown bounding set counts as allowing, so only a set known to lack the bit is reported.
  return !self.bounding_capabilities || (*self.bounding_capabilities & PTRACE_MASK) != 0;
}

bool holds_group(gid_t gid) {
  // Checks the effective and real gids first, then the session's supplementary groups.
  if (::getegid() == gid || ::getgid() == gid) {
    return true;
  }
  const std::vector<gid_t> groups = session_groups();
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

void check_execution(report& r, const std::string& path, const struct stat& info) {
  if (::access(path.c_str(), X_OK) == 0) {
    return;
  }
  // errno is saved before statvfs and the lookups below can change it; the last message needs it.
  const int error = errno;
  struct statvfs fs = {};
  // noexec is tested first because the mode bits could not explain that refusal.
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    r.fail("it lies on a file system mounted noexec, where nothing may be executed");
    r.fix("install the helper on a file system without noexec, such as /usr");
    return;
  }
  execution_facts facts;
  facts.mode = static_cast<unsigned>(info.st_mode & 07777);
  facts.owner = info.st_uid;
  facts.group = info.st_gid;
  facts.uid = ::getuid();
  facts.holds_group = holds_group(info.st_gid);
  const auto name = user_name(facts.uid);
  facts.user_name = name ? *name : std::to_string(facts.uid);
  facts.listed_in_group = name && is_listed_member(info.st_gid, *name);
  const auto group = group_name(info.st_gid);
  facts.group_name = group ? *group : std::to_string(info.st_gid);
  facts.group_text = group_label(info.st_gid);
  // judge_execution looks for a reason in the mode, owner and group; when it finds none, the
  // refusal is blamed on something beyond them below.
  if (const auto verdict = judge_execution(facts, path)) {
    r.fail(concat("you may not run it: ", verdict->problem));
    r.fix(verdict->fix);
    return;
  }
  // The mode bits allow it, so something else refuses.
  r.fail(concat("you may not run it: ", std::strerror(error),
                " (a directory on its path may be closed to you, or a security module refuses)"));
}

helper_file_facts check_helper_file(report& r, const helper_location& location,
                                    const status_fields& self_status) {
  helper_file_facts facts;
  r.heading(location.path.empty() ? "helper file" : concat("helper file ", location.path));
  // An empty path means no helper was found; the places tried are listed, or the reason none could
  // be tried.
  if (location.path.empty()) {
    std::string tried;
    for (const std::string& place : location.tried) {
      tried += concat(tried.empty() ? "" : ", ", place);
    }
    r.fail(concat("no kx_linux_compat found beside kxc (looked at: ",
                  tried.empty() ? "nothing, /proc/self/exe is unreadable" : tried, ")"));
    r.fix("install both programs together, or give the helper's path with --helper PATH");
    return facts;
  }
  struct stat info = {};
  if (::stat(location.path.c_str(), &info) != 0) {
    r.fail(concat("cannot find it: ", std::strerror(errno)));
    r.fix("give the helper's path with --helper PATH");
    return facts;
  }
  facts.exists = true;
  const auto mode = static_cast<unsigned>(info.st_mode & 07777);
  char mode_text[8];
  std::snprintf(mode_text, sizeof mode_text, "%04o", mode);
  r.info(concat("owner ", user_label(info.st_uid), ", group ", group_label(info.st_gid), ", mode ",
                mode_text));
  check_execution(r, location.path, info);

  std::uint8_t attribute[64];
  // A 64-byte buffer: an attribute longer than that makes getxattr fail, which is warned about
  // below like any error other than "no attribute" or "unsupported".
  const ssize_t n =
      ::getxattr(location.path.c_str(), "security.capability", attribute, sizeof attribute);
  std::optional<file_capability> caps;
  if (n > 0) {
    caps = parse_file_capability(std::span(attribute, static_cast<std::size_t>(n)));
  }
  // The branches go in order: a read error, then set-user-ID root without file capabilities, then
  // no usable capability (an unknown form when n > 0), then cap_sys_ptrace+ep, then +p only, then
  // other capabilities.
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
    r.warn(concat("cannot read its file capabilities: ", std::strerror(errno)));
  } else if (!caps && (mode & S_ISUID) != 0 && info.st_uid == 0) {
    r.info(
        "set-user-ID root: it starts with all of root's capabilities whoever runs it, and for a "
        "user who is not root keeps only CAP_SYS_PTRACE, in its permitted set (the file "
        "capability cap_sys_ptrace+ep grants less; see the README)");
  } else if (!caps) {
    r.info(n > 0 ? "its file capabilities are in a form kxc does not know"
                 : "carries no file capabilities; it holds CAP_SYS_PTRACE only when root starts "
                   "it");
  } else if ((caps->permitted & PTRACE_MASK) != 0 && caps->effective) {
    facts.has_ptrace = true;
    r.ok("carries the file capability cap_sys_ptrace+ep");
    // The other-execute bit means any local user may run it.
    if ((mode & 0001) != 0) {
      r.warn(
          "any local user may run it and, through it, read their own processes' memory "
          "past Yama's ptrace restriction");
      r.fix(concat("sudo chown root:GROUP ", location.path, " && sudo chmod 0750 ", location.path,
                   "  (GROUP: a group of the users who may read the game; chown drops the "
                   "capability, so run setcap again afterwards)"));
    }
  } else if ((caps->permitted & PTRACE_MASK) != 0) {
    r.warn(
        "carries cap_sys_ptrace in its permitted set but not as effective ('+p', not '+ep'): "
        "the helper does not raise it");
    r.fix(setcap_fix(location.path));
  } else {
    r.info("carries file capabilities, but not CAP_SYS_PTRACE");
  }
  struct statvfs fs = {};
  // nosuid is tested before no_new_privs, so only one blocking cause is recorded.
  if (::statvfs(location.path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
    facts.capability_blocked = advice{
        "it lies on a file system mounted nosuid, where the kernel ignores file "
        "capabilities",
        "install the helper on a file system without nosuid, such as /usr"};
  } else if (self_status.no_new_privileges) {
    facts.capability_blocked = advice{
        "kxc runs with no_new_privs set (a sandbox set it), so the kernel ignores the "
        "helper's file capabilities when kxc starts it",
        "run kxc, or the host application, outside that sandbox"};
  }
  if (facts.capability_blocked) {
    // Matters when the file carries the capability, or once it does.
    if (facts.has_ptrace) {
      r.fail(facts.capability_blocked->problem);
    } else {
      r.warn(facts.capability_blocked->problem);
    }
    r.fix(facts.capability_blocked->fix);
  } else if (!bounding_allows_ptrace(self_status)) {
    // Reported with the session already.
    facts.capability_blocked = advice{
        "CAP_SYS_PTRACE is not in this session's bounding set, so the kernel cannot "
        "give it to the helper",
        "run the host application where CAP_SYS_PTRACE is allowed"};
  }
  return facts;
}

void check_session(report& r, const status_fields& self) {
  r.heading("this session");
  r.info(concat("kxc runs as ", self.real_uid ? user_label(*self.real_uid) : "an unknown user",
                " with effective capabilities ",
                self.effective_capabilities ? hex16(*self.effective_capabilities) : "unknown",
                "; what counts is the helper's own set, checked below"));
  if (!bounding_allows_ptrace(self)) {
    r.fail(
        "CAP_SYS_PTRACE is not in this session's bounding set (a container or sandbox "
        "dropped it): no file capability can give it to the helper here");
    r.fix(
        "run the host application where CAP_SYS_PTRACE is allowed, or read only your own "
        "processes");
  }
  // namespace_pids holds the pid at each namespace level, outermost first, so more than one entry
  // means kxc is in a nested namespace and the last entry is its pid there.
  if (self.namespace_pids.size() > 1) {
    r.warn(concat("kxc runs inside a pid namespace of its own (its pid here is ",
                  std::to_string(self.namespace_pids.back()),
                  "): a container or sandbox; processes outside it, such as a game started "
                  "outside, are invisible to the helper"));
    r.fix("start the host application, and with it the helper, where the game runs");
  }
  // Flatpak places this file at the root of its sandboxes.
  if (::access("/.flatpak-info", F_OK) == 0) {
    r.info("kxc runs inside a Flatpak sandbox");
  }
}

ptrace_scope_verdict check_kernel(report& r) {
  r.heading("kernel");
  base::byte_buffer buffer;
  const auto content = procfs::read_whole_file(PTRACE_SCOPE_PATH, buffer);
  std::optional<std::string_view> text;
  if (content) {
    text = *content;
  } else if (content.error().number != ENOENT) {
    r.warn(concat("cannot read ", PTRACE_SCOPE_PATH, ": ", std::strerror(content.error().number)));
  }
  ptrace_scope_verdict verdict = judge_ptrace_scope(text);
  if (verdict.blocks_everything) {
    r.fail(verdict.explanation);
    r.fix("reboot; then keep ptrace_scope at 2 or lower (sysctl kernel.yama.ptrace_scope)");
  } else if (verdict.needs_capability) {
    r.info(verdict.explanation);
  } else {
    r.ok(verdict.explanation);
  }
  return verdict;
}

// What every process check needs to know.
struct check_context {
  client::helper& helper;
  process_facts self;
  ptrace_scope_verdict scope;
  helper_file_facts file;
  std::string helper_path;
  bool conversation_failed = false;
};

void explain_refusal(report& r, const check_context& c, const process_facts& facts) {
  refusal_facts f;
  // Root is judged by kxc's real uid, and capability by the helper's Hello.
  f.root = c.self.status.real_uid && *c.self.status.real_uid == 0;
  f.capable = c.helper.hello().ptrace_capable;
  f.scope = c.scope;
  f.obstacles = find_access_obstacles(facts, c.self);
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
  const auto prefix = c.helper.get_wine_prefix(facts.pid);
  // Both lookups are asked for before either is explained; a failed conversation on either stops
  // this process's checks.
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
  if (!*prefix) {
    missing_prefix = explain_absence(lookup_kind::prefix, facts.pid, c.self);
  }
  if (!*log) {
    missing_log = explain_absence(lookup_kind::log, facts.pid, c.self);
  }
  const auto refused = [](const std::optional<absence>& a) {
    return a && (a->reason == absence_reason::not_permitted ||
                 a->reason == absence_reason::helper_refused);
  };
  // When both lookups are refused as not_permitted, one combined warning replaces two, using the
  // prefix's errno and obstacle.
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
  for (const auto& [what, missing] :
       {std::pair{lookup_kind::prefix, missing_prefix}, std::pair{lookup_kind::log, missing_log}}) {
    // A process that vanished or exited was already handled elsewhere and is not reported again.
    if (!missing || missing->reason == absence_reason::no_such_process ||
        missing->reason == absence_reason::exited) {
      continue;
    }
    const std::string text = concat(name, what == lookup_kind::prefix ? ": Wine prefix " : ": log ",
                                    absence_note(what, *missing));
    // Refusals are warnings; other absences are only information.
    if (refused(missing)) {
      r.warn(text);
    } else {
      r.info(text);
    }
  }
}

// `asked`: the person named the process; a missing one is then a failure, not news.
void check_process(report& r, check_context& c, std::uint32_t pid, bool asked) {
  const process_facts facts = read_process_facts(procfs::PROC_ROOT, pid);
  const std::string name = concat("process ", std::to_string(pid));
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
  if (facts.status.namespace_pids.size() > 1 &&
      facts.status.namespace_pids.size() > c.self.status.namespace_pids.size()) {
    r.info(concat(name, " runs in a container or another pid namespace (pid ",
                  std::to_string(facts.status.namespace_pids.back()),
                  " inside it); the helper sees it from outside, where its pid is ",
                  std::to_string(pid)));
  }
  const auto list = c.helper.list_regions(pid);
  if (!list) {
    c.conversation_failed = true;
    report_conversation_failure(c.helper, list.error(), "ListRegions");
    return;
  }
  if (list->error_number) {
    r.fail(concat(name, ": cannot list its regions: ", describe_errno(*list->error_number)));
    if (*list->error_number == EACCES || *list->error_number == EPERM) {
      explain_refusal(r, c, facts);
    }
    return;
  }
  if (list->regions.empty()) {
    r.warn(concat(name, ": lists no region to read"));
  } else {
    // The test read covers the first TEST_READ_LENGTH bytes of the first listed region.
    std::uint8_t bytes[TEST_READ_LENGTH];
    const std::uint64_t address = list->regions.front().start;
    const auto outcome = c.helper.read_memory(pid, address, bytes);
    if (!outcome) {
      c.conversation_failed = true;
      report_conversation_failure(c.helper, outcome.error(), "ReadMemory");
      return;
    }
    if (!outcome->ok()) {
      r.fail(concat(name, ": a test read at ", format_address(address),
                    " failed: ", describe_errno(*outcome->error_number)));
      // Only permission errors are explained by refusal causes; other errnos stand as described.
      if (*outcome->error_number == EPERM || *outcome->error_number == EACCES) {
        explain_refusal(r, c, facts);
      }
      return;
    }
    r.ok(concat(name, ": a test read of ", std::to_string(outcome->count), " bytes at ",
                format_address(address), " works"));
  }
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
  if (scan->pids.empty()) {
    r.info(concat("no game process found among ", std::to_string(scan->scanned_count),
                  " processes. If the game runs in a container with its own process list (for "
                  "example a Flatpak), the helper cannot see it from here"));
    r.fix("start the host application, and with it the helper, inside that container");
    return;
  }
  // At the helper's limit the list may be cut short, so find_unreported_games looks for the games
  // left out.
  if (scan->pids.size() >= procfs::MAX_GAME_PROCESSES) {
    const std::vector<std::uint32_t> more = find_unreported_games(scan->pids);
    r.warn(concat("the helper found ", std::to_string(scan->pids.size()), " game processes",
                  limit_note(scan->pids.size(), more), "; a host application sees only the first ",
                  std::to_string(procfs::MAX_GAME_PROCESSES)));
  }
  const bool root = c.self.status.real_uid && *c.self.status.real_uid == 0;
  for (const std::uint32_t pid : scan->pids) {
    const process_facts facts = read_process_facts(procfs::PROC_ROOT, pid);
    // A non-root user skips another user's process whose effective uid is known; root checks every
    // process.
    if (!root && find_access_obstacles(facts, c.self).other_user && facts.status.effective_uid) {
      r.info(concat("process ", std::to_string(pid), ": another user's (",
                    user_label(*facts.status.effective_uid),
                    "), so not yours to read; not checked (name it to check it anyway)"));
      continue;
    }
    check_process(r, c, pid, false);
    // Once the helper stops answering, no later process can be checked.
    if (c.conversation_failed) {
      return;
    }
  }
}

}  // namespace

// The session, file and kernel checks run before the helper is started, so they report even when
// it cannot start.
int run_doctor(const invocation& args, const helper_location& location, output& out) {
  report r(out);
  out.write("kxc doctor: why reads of the game's memory may fail, and how to fix each cause\n");
  const process_facts self =
      read_process_facts(procfs::PROC_ROOT, static_cast<std::uint32_t>(::getpid()));
  check_session(r, self.status);
  const helper_file_facts file = check_helper_file(r, location, self.status);
  const ptrace_scope_verdict scope = check_kernel(r);

  r.heading("helper");
  // Without a helper file the doctor ends here with EXIT_FAILED, and the closing problem count is
  // not printed.
  if (!file.exists) {
    r.fail("not started: there is no helper to start");
    return EXIT_FAILED;
  }
  auto started = start_helper(location.path, {.trace = args.trace});
  if (!started) {
    r.fail(explain_start_failure(location.path, started.error()));
    return EXIT_FAILED;
  }
  client::helper& h = *started;
  r.ok(concat("started (pid ", std::to_string(h.pid()), "), protocol version ",
              std::to_string(h.hello().version)));
  // Combines the Hello, the helper's actual capability sets from the kernel and the earlier facts
  // into one finding about what the helper holds.
  r.add(judge_helper_capability({.capable = h.hello().ptrace_capable,
                                 .root = self.status.real_uid && *self.status.real_uid == 0,
                                 .sets = read_capability_sets(h.pid()),
                                 .scope = scope,
                                 .file_has_capability = file.has_ptrace,
                                 .capability_blocked = file.capability_blocked.has_value()},
                                location.path));

  // conversation_failed starts false and is set by any check that loses the helper.
  check_context c{h, self, scope, file, location.path};
  // With no pids named, the game processes the helper finds are checked; otherwise only the named
  // ones are.
  if (args.extra_pids.empty()) {
    r.heading("game processes");
    check_games(r, c);
  } else {
    r.heading(args.extra_pids.size() == 1 ? "the process named" : "the processes named");
    for (const std::uint32_t pid : args.extra_pids) {
      check_process(r, c, pid, true);
      if (c.conversation_failed) {
        break;
      }
    }
  }
  // A lost helper overrides the failure count, so the summary line is skipped.
  if (c.conversation_failed) {
    return EXIT_HELPER;
  }
  // Example: 2 failures print "2 problems found" and give EXIT_FAILED.
  out.write(r.failures() == 0 ? "\nno problem found\n"
                              : concat("\n", std::to_string(r.failures()),
                                       r.failures() == 1 ? " problem" : " problems", " found\n"));
  return r.failures() == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace kx::kxc
