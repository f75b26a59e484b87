/*
 * Checks of kxc doctor that inspect the live system: the helper's file (mode, who may execute it,
 * its file capabilities and whether the kernel would honour them), this session's bounding set and
 * pid namespace, and the Yama setting. Each check writes findings and fixes into a shared report
 * and passes the facts it gathered to the pure judgements of doctor.h. Within check_helper_file
 * the order matters: check_file_capability sets has_ptrace before check_capability_blocked reads
 * it. render_text turns the finished report into text.
 */
#include "bin/kxc/doctor_checks.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_buffer.h"
#include "bin/kxc/accounts.h"
#include "bin/kxc/explain.h"
#include "procfs/capabilities.h"
#include "procfs/proc_path.h"

namespace kx::kxc {
namespace {

// When the status file gave no bounding set, this counts as allowed, so doctor reports no block it
// cannot show.
bool bounding_allows_ptrace(const status_fields& self) {
  return !self.bounding_capabilities ||
         (*self.bounding_capabilities & procfs::PTRACE_CAPABILITY_MASK) != 0;
}

// The effective and real gid are checked first, then the supplementary groups from session_groups.
bool holds_group(gid_t gid) {
  if (::getegid() == gid || ::getgid() == gid) {
    return true;
  }
  const std::vector<gid_t> groups = session_groups();
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

void check_execution(report& r, const std::string& path, const struct stat& info) {
  // access tests with the real uid and gids, which are the ones the helper will run with; success
  // means nothing is reported.
  if (::access(path.c_str(), X_OK) == 0) {
    return;
  }
  // errno is saved here because statvfs and the name lookups below may overwrite it before it is
  // printed in the last message.
  const int error = errno;
  struct statvfs fs = {};
  // noexec is checked before the mode bits, since no mode bits help on such a mount.
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) {
    r.fail("it lies on a file system mounted noexec, where nothing may be executed");
    r.fix("install the helper on a file system without noexec, such as /usr");
    return;
  }
  execution_facts facts;
  // 07777 keeps the set-user-ID, set-group-ID and sticky bits with the permissions, so 04750 stays
  // 04750.
  facts.mode = static_cast<unsigned>(info.st_mode & 07777);
  facts.owner = info.st_uid;
  facts.group = info.st_gid;
  facts.uid = ::getuid();
  facts.holds_group = holds_group(info.st_gid);
  const auto name = user_name(facts.uid);
  facts.user_name = name ? *name : std::to_string(facts.uid);
  // Stays false when the user has no name; the group database may list the user while this session
  // does not hold the group, which holds_group alone cannot tell.
  facts.listed_in_group = name && is_listed_member(info.st_gid, *name);
  const auto group = group_name(info.st_gid);
  facts.group_name = group ? *group : std::to_string(info.st_gid);
  facts.group_text = group_label(info.st_gid);
  if (const auto verdict = judge_execution(facts, path)) {
    r.fail(concat("you may not run it: ", verdict->problem));
    r.fix(verdict->fix);
    return;
  }
  // The mode bits allow it, so something else refuses.
  r.fail(concat("you may not run it: ", std::strerror(error),
                " (a directory on its path may be closed to you, or a security module refuses)"));
}

// What the file capabilities of the helper at `path` hold, and what is wrong with them.
void check_file_capability(report& r, const std::string& path, unsigned mode, uid_t owner,
                           helper_file_facts& facts) {
  // A longer attribute makes getxattr fail with ERANGE, which lands in the warning branch below.
  std::uint8_t attribute[64];
  const ssize_t n = ::getxattr(path.c_str(), "security.capability", attribute, sizeof attribute);
  std::optional<file_capability> caps;
  if (n > 0) {
    caps = parse_file_capability(std::span(attribute, static_cast<std::size_t>(n)));
  }
  // ENODATA (no attribute) and ENOTSUP (no extended attributes on this file system) both mean no
  // capabilities rather than an error.
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
    r.warn(concat("cannot read its file capabilities: ", std::strerror(errno)));
  } else if (!caps && (mode & S_ISUID) != 0 && owner == 0) {
    r.info(
        "set-user-ID root: it starts with all of root's capabilities whoever runs it, and for a "
        "user who is not root keeps only CAP_SYS_PTRACE, in its permitted set (the file "
        "capability cap_sys_ptrace+ep grants less; see the README)");
  } else if (!caps) {
    // n > 0 here means an attribute was read but parse_file_capability rejected it.
    r.info(n > 0 ? "its file capabilities are in a form kxc does not know"
                 : "carries no file capabilities; it holds CAP_SYS_PTRACE only when root starts "
                   "it");
  } else if ((caps->permitted & procfs::PTRACE_CAPABILITY_MASK) != 0 && caps->effective) {
    facts.has_ptrace = true;
    r.ok("carries the file capability cap_sys_ptrace+ep");
    // 0001 is execute permission for others.
    if ((mode & 0001) != 0) {
      r.warn(
          "any local user may run it and, through it, read their own processes' memory "
          "past Yama's ptrace restriction");
      r.fix(concat("sudo chown root:GROUP ", path, " && sudo chmod 0750 ", path,
                   "  (GROUP: a group of the users who may read the game; chown drops the "
                   "capability, so run setcap again afterwards)"));
    }
  } else if ((caps->permitted & procfs::PTRACE_CAPABILITY_MASK) != 0) {
    r.warn(
        "carries cap_sys_ptrace in its permitted set but not as effective ('+p', not '+ep'): "
        "the helper does not raise it");
    r.fix(setcap_fix(path));
  } else {
    r.info("carries file capabilities, but not CAP_SYS_PTRACE");
  }
}

// Why the kernel would not give the helper a file capability in this session.
void check_capability_blocked(report& r, const std::string& path, const status_fields& self_status,
                              helper_file_facts& facts) {
  // nosuid is checked before no_new_privs, so only the first cause found is recorded and reported.
  struct statvfs fs = {};
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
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
}

}  // namespace

// 17 bytes hold 16 digits and the terminating NUL; hex16(0x80000) gives "0000000000080000".
std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Fix lines are indented to line up under the text after the tags; the conclusion reads the
// report's failure count, so one failure prints "1 problem found".
std::string render_text(const report& r) {
  std::string text =
      "kxc doctor: why reads of the game's memory may fail, and how to fix each cause\n";
  for (const finding& f : r.findings()) {
    switch (f.what) {
      case finding::kind::heading:
        text += concat("\n", f.text, "\n");
        break;
      case finding::kind::ok:
        text += concat("  [ok  ] ", f.text, "\n");
        break;
      case finding::kind::info:
        text += concat("  [info] ", f.text, "\n");
        break;
      case finding::kind::warn:
        text += concat("  [warn] ", f.text, "\n");
        break;
      case finding::kind::fail:
        text += concat("  [FAIL] ", f.text, "\n");
        break;
      case finding::kind::fix:
        text += concat("         fix: ", f.text, "\n");
        break;
      case finding::kind::conclusion:
        text += r.failures() == 0
                    ? "\nno problem found\n"
                    : concat("\n", std::to_string(r.failures()),
                             r.failures() == 1 ? " problem" : " problems", " found\n");
        break;
    }
  }
  return text;
}

// An empty path or a failed stat returns early with exists false; otherwise the execution check
// runs and, whatever it found, the capability checks follow.
helper_file_facts check_helper_file(report& r, const helper_location& location,
                                    const status_fields& self_status) {
  helper_file_facts facts;
  r.heading(location.path.empty() ? "helper file" : concat("helper file ", location.path));
  if (location.path.empty()) {
    std::string tried;
    for (const std::string& place : location.tried) {
      // Joins the places looked at with ", ", so "a" then "b" give "a, b".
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
  // exists is set only after stat succeeds, so callers can tell a missing helper from one with bad
  // capabilities.
  facts.exists = true;
  const auto mode = static_cast<unsigned>(info.st_mode & 07777);
  char mode_text[8];
  // %04o pads to four digits: 0750 prints "0750", 04750 prints "4750"; eight bytes fit any value
  // masked with 07777.
  std::snprintf(mode_text, sizeof mode_text, "%04o", mode);
  r.info(concat("owner ", user_label(info.st_uid), ", group ", group_label(info.st_gid), ", mode ",
                mode_text));
  check_execution(r, location.path, info);

  check_file_capability(r, location.path, mode, info.st_uid, facts);
  check_capability_blocked(r, location.path, self_status, facts);
  return facts;
}

// Reports who kxc runs as, whether the bounding set and pid namespace let the helper reach the
// game, and a Flatpak sandbox when one is detected.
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
  // namespace_pids lists the pid in each nested namespace, outermost first, so more than one entry
  // means kxc sits in a namespace of its own and back() is its innermost pid.
  if (self.namespace_pids.size() > 1) {
    r.warn(concat("kxc runs inside a pid namespace of its own (its pid here is ",
                  std::to_string(self.namespace_pids.back()),
                  "): a container or sandbox; processes outside it, such as a game started "
                  "outside, are invisible to the helper"));
    r.fix("start the host application, and with it the helper, where the game runs");
  }
  // Only an info line: the file's existence marks a Flatpak sandbox, and the namespace and
  // no_new_privs checks report its effects.
  if (::access("/.flatpak-info", F_OK) == 0) {
    r.info("kxc runs inside a Flatpak sandbox");
  }
}

// A missing file (ENOENT, Yama absent) passes silently; any other read error warns, and in both
// cases judge_ptrace_scope receives nullopt.
ptrace_scope_verdict check_kernel(report& r, std::string_view proc_root) {
  r.heading("kernel");
  base::byte_buffer buffer;
  const auto content = procfs::read_ptrace_scope(proc_root, buffer);
  std::optional<std::string_view> text;
  if (content) {
    text = *content;
  } else if (content.error().number != ENOENT) {
    r.warn(concat("cannot read ", procfs::proc_path(proc_root, procfs::PTRACE_SCOPE_LEAF), ": ",
                  std::strerror(content.error().number)));
  }
  ptrace_scope_verdict verdict = judge_ptrace_scope(text);
  // Levels follow the verdict: blocks_everything fails, needs_capability is only info because the
  // helper's capability may cover it, and otherwise the setting is ok.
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

}  // namespace kx::kxc
