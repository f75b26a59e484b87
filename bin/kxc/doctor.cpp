#include "bin/kxc/doctor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_buffer.h"
#include "bin/kxc/format.h"
#include "bin/kxc/process_facts.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "protocol/wire.h"

namespace kx::kxc {
namespace {

constexpr unsigned PTRACE_BIT = 19;  // CAP_SYS_PTRACE
constexpr std::uint64_t PTRACE_MASK = std::uint64_t{1} << PTRACE_BIT;
constexpr const char* PTRACE_SCOPE_PATH = "/proc/sys/kernel/yama/ptrace_scope";

constexpr std::uint32_t CAP_REVISION_MASK = 0xFF000000;
constexpr std::uint32_t CAP_REVISION_1 = 0x01000000;
constexpr std::uint32_t CAP_REVISION_2 = 0x02000000;
constexpr std::uint32_t CAP_REVISION_3 = 0x03000000;
constexpr std::uint32_t CAP_FLAG_EFFECTIVE = 0x000001;

std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return protocol::load_u32_le(bytes.subspan(offset).first<4>());
}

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
  void fix(std::string_view text) { out_.write(concat("         fix: ", text, "\n")); }
  int failures() const { return failures_; }

 private:
  void line(std::string_view tag, std::string_view text) {
    out_.write(concat("  [", tag, "] ", text, "\n"));
  }

  output& out_;
  int failures_ = 0;
};

std::string setcap_fix(const std::string& path) {
  return concat("sudo setcap cap_sys_ptrace+ep ", path,
                "  (first restrict who may run it: owner root, a dedicated group, mode 0750; see "
                "the README)");
}

struct helper_file_facts {
  bool exists = false;
  bool has_ptrace = false;
};

helper_file_facts check_helper_file(report& r, const helper_location& location,
                                    const status_fields& self_status) {
  helper_file_facts facts;
  r.heading(location.path.empty() ? "helper file" : concat("helper file ", location.path));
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
  r.info(concat("owner uid ", std::to_string(info.st_uid), ", group gid ",
                std::to_string(info.st_gid), ", mode ", mode_text));
  if (::access(location.path.c_str(), X_OK) != 0) {
    r.fail(concat("you may not run it: ", std::strerror(errno)));
    r.fix(concat("add your user to its group (gid ", std::to_string(info.st_gid),
                 "), then log in again"));
  }

  std::uint8_t attribute[64];
  const ssize_t n =
      ::getxattr(location.path.c_str(), "security.capability", attribute, sizeof attribute);
  std::optional<file_capability> caps;
  if (n > 0) {
    caps = parse_file_capability(std::span(attribute, static_cast<std::size_t>(n)));
  }
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) {
    r.warn(concat("cannot read its file capabilities: ", std::strerror(errno)));
  } else if (!caps) {
    r.info(n > 0 ? "its file capabilities are in a form kxc does not know"
                 : "carries no file capabilities; it holds CAP_SYS_PTRACE only when root starts "
                   "it");
  } else if ((caps->permitted & PTRACE_MASK) != 0 && caps->effective) {
    facts.has_ptrace = true;
    r.ok("carries the file capability cap_sys_ptrace+ep");
    if ((mode & 0001) != 0) {
      r.warn(
          "any local user may run it and, through it, read their own processes' memory "
          "past the kernel's ptrace restrictions");
      r.fix(concat("sudo chown root:GROUP ", location.path, " && sudo chmod 0750 ", location.path,
                   "  (GROUP: a group of the users who may read the game)"));
    }
  } else if ((caps->permitted & PTRACE_MASK) != 0) {
    r.warn(
        "carries cap_sys_ptrace in its permitted set but not as effective ('+p', not '+ep'): "
        "the helper does not raise it");
    r.fix(setcap_fix(location.path));
  } else {
    r.info("carries file capabilities, but not CAP_SYS_PTRACE");
  }
  if (facts.has_ptrace) {
    struct statvfs fs = {};
    if (::statvfs(location.path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
      r.fail(
          "it lies on a file system mounted nosuid, where the kernel ignores file "
          "capabilities");
      r.fix("install the helper on a file system without nosuid, such as /usr");
    }
    if (self_status.no_new_privileges) {
      r.fail(
          "kxc runs with no_new_privs set (a sandbox set it), so the kernel ignores the "
          "helper's file capabilities when kxc starts it");
      r.fix("run kxc, or the host application, outside that sandbox");
    }
  }
  return facts;
}

void check_session(report& r, const status_fields& self) {
  r.heading("this session");
  r.info(concat("kxc runs as uid ", self.real_uid ? std::to_string(*self.real_uid) : "?",
                " with effective capabilities ",
                self.effective_capabilities ? hex16(*self.effective_capabilities) : "unknown",
                "; what counts is the helper's own set, checked below"));
  if (self.bounding_capabilities && (*self.bounding_capabilities & PTRACE_MASK) == 0) {
    r.fail(
        "CAP_SYS_PTRACE is not in this session's bounding set (a container or sandbox "
        "dropped it): no file capability can give it to the helper here");
    r.fix(
        "run the host application where CAP_SYS_PTRACE is allowed, or read only your own "
        "processes");
  }
  if (self.namespace_pids.size() > 1) {
    r.warn(concat("kxc runs inside a pid namespace of its own (its pid here is ",
                  std::to_string(self.namespace_pids.back()),
                  "): a container or sandbox; processes outside it, such as a game started "
                  "outside, are invisible to the helper"));
    r.fix("start the host application, and with it the helper, where the game runs");
  }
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

// Explains a refused read or listing of `facts` and gives the fix that applies.
void explain_refusal(report& r, const process_facts& facts, const process_facts& self, bool capable,
                     const ptrace_scope_verdict& scope, const std::string& helper_path) {
  const auto& target = facts.status;
  const bool other_user =
      target.real_uid && self.status.real_uid && *target.real_uid != *self.status.real_uid;
  const bool root = self.status.real_uid && *self.status.real_uid == 0;
  if (scope.blocks_everything) {
    r.info("cause: Yama ptrace_scope 3 forbids it to everyone");
    return;
  }
  if (other_user && !root) {
    // A helper with the capability refuses other users' processes on purpose; without it the
    // kernel refuses them.
    r.info(concat("cause: the process belongs to uid ", std::to_string(*target.real_uid),
                  ", not to you (uid ", std::to_string(*self.status.real_uid),
                  "); the helper serves only your own processes"));
    r.fix("run the host application as the user who runs the game");
    return;
  }
  if (capable) {
    if (target.effective_uid && target.real_uid && *target.effective_uid != *target.real_uid) {
      r.info(
          "cause: the process changed its identity (its effective uid is not its real one), "
          "and the helper serves only processes that are wholly yours");
    } else {
      r.info(
          "cause: unknown; the helper holds CAP_SYS_PTRACE, so a security module (such as "
          "AppArmor or SELinux) or a user namespace may refuse it");
    }
    return;
  }
  if (scope.needs_capability) {
    r.info(concat("cause: Yama ptrace_scope ", std::to_string(scope.scope.value_or(0)),
                  " lets a program without CAP_SYS_PTRACE read only its own children, and the "
                  "game is not the helper's child"));
  } else {
    r.info(
        "cause: the process is not dumpable (it was started with raised privileges or made "
        "itself undumpable), so only CAP_SYS_PTRACE allows reading it");
  }
  r.fix(setcap_fix(helper_path));
}

void check_process(report& r, client::helper& h, std::uint32_t pid, const process_facts& self,
                   const ptrace_scope_verdict& scope, const std::string& helper_path,
                   bool& conversation_failed) {
  const process_facts facts = read_process_facts(procfs::PROC_ROOT, pid);
  const std::string name = concat("process ", std::to_string(pid));
  if (!facts.exists) {
    r.warn(concat(name, ": no such process (it may have exited)"));
    return;
  }
  if (facts.state == 'Z') {
    r.info(concat(name, ": a zombie (exited, not yet reaped); it has no memory left to read"));
    return;
  }
  if (facts.status.namespace_pids.size() > 1 &&
      facts.status.namespace_pids.size() > self.status.namespace_pids.size()) {
    r.info(concat(name, " runs in a container or another pid namespace (pid ",
                  std::to_string(facts.status.namespace_pids.back()),
                  " inside it); the helper sees it from outside, where its pid is ",
                  std::to_string(pid)));
  }
  const bool capable = h.hello().ptrace_capable;
  const auto list = h.list_regions(pid);
  if (!list) {
    conversation_failed = true;
    report_conversation_failure(h, list.error(), "ListRegions");
    return;
  }
  if (list->error_number) {
    r.fail(concat(name, ": cannot list its regions: ", describe_errno(*list->error_number)));
    if (*list->error_number == EACCES || *list->error_number == EPERM) {
      explain_refusal(r, facts, self, capable, scope, helper_path);
    }
    return;
  }
  if (list->regions.empty()) {
    r.warn(concat(name, ": lists no region to read"));
    return;
  }
  std::uint8_t bytes[8];
  const std::uint64_t address = list->regions.front().start;
  const auto outcome = h.read_memory(pid, address, bytes);
  if (!outcome) {
    conversation_failed = true;
    report_conversation_failure(h, outcome.error(), "ReadMemory");
    return;
  }
  if (outcome->ok()) {
    r.ok(concat(name, ": a test read of ", std::to_string(outcome->count), " bytes at ",
                format_address(address), " works"));
    return;
  }
  r.fail(concat(name, ": a test read at ", format_address(address),
                " failed: ", describe_errno(*outcome->error_number)));
  if (*outcome->error_number == EPERM || *outcome->error_number == EACCES) {
    explain_refusal(r, facts, self, capable, scope, helper_path);
  }
}

}  // namespace

std::optional<file_capability> parse_file_capability(std::span<const std::uint8_t> attribute) {
  if (attribute.size() < 4) {
    return std::nullopt;
  }
  const std::uint32_t magic = load_u32(attribute, 0);
  std::size_t words = 0;
  switch (magic & CAP_REVISION_MASK) {
    case CAP_REVISION_1:
      if (attribute.size() != 12) {
        return std::nullopt;
      }
      words = 1;
      break;
    case CAP_REVISION_2:
      if (attribute.size() != 20) {
        return std::nullopt;
      }
      words = 2;
      break;
    case CAP_REVISION_3:
      if (attribute.size() != 24) {
        return std::nullopt;
      }
      words = 2;
      break;
    default:
      return std::nullopt;
  }
  file_capability caps;
  caps.effective = (magic & CAP_FLAG_EFFECTIVE) != 0;
  for (std::size_t i = 0; i < words; ++i) {
    caps.permitted |= std::uint64_t{load_u32(attribute, 4 + 8 * i)} << (32 * i);
    caps.inheritable |= std::uint64_t{load_u32(attribute, 8 + 8 * i)} << (32 * i);
  }
  return caps;
}

ptrace_scope_verdict judge_ptrace_scope(std::optional<std::string_view> content) {
  ptrace_scope_verdict verdict;
  if (!content) {
    verdict.explanation =
        "Yama is not active (no /proc/sys/kernel/yama/ptrace_scope): only the ordinary rules "
        "apply, so the helper may read your own processes unless they are undumpable";
    return verdict;
  }
  std::string_view text = *content;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  int scope = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scope);
  if (error != std::errc() || end != text.data() + text.size() || scope < 0) {
    verdict.explanation =
        concat("Yama ptrace_scope holds '", printable(text), "', which kxc cannot judge");
    return verdict;
  }
  verdict.scope = scope;
  switch (scope) {
    case 0:
      verdict.explanation =
          "Yama ptrace_scope 0 (classic): the helper may read your own processes unless they "
          "are undumpable";
      break;
    case 1:
      verdict.needs_capability = true;
      verdict.explanation =
          "Yama ptrace_scope 1 (restricted): without CAP_SYS_PTRACE the helper may read only its "
          "own children, and the game is not one; the helper needs the capability";
      break;
    case 2:
      verdict.needs_capability = true;
      verdict.explanation =
          "Yama ptrace_scope 2 (admin only): only a helper with CAP_SYS_PTRACE may read other "
          "processes";
      break;
    default:
      verdict.needs_capability = true;
      verdict.blocks_everything = true;
      verdict.explanation = concat("Yama ptrace_scope ", std::to_string(scope),
                                   " (no attach): no process may read another's memory, not "
                                   "even with CAP_SYS_PTRACE, until the next reboot");
      break;
  }
  return verdict;
}

int run_doctor(const invocation& args, const helper_location& location, output& out) {
  report r(out);
  out.write("kxc doctor: why reads of the game's memory may fail, and how to fix each cause\n");
  const process_facts self =
      read_process_facts(procfs::PROC_ROOT, static_cast<std::uint32_t>(::getpid()));
  check_session(r, self.status);
  const helper_file_facts file = check_helper_file(r, location, self.status);
  const ptrace_scope_verdict scope = check_kernel(r);

  r.heading("helper");
  if (!file.exists) {
    r.fail("not started: there is no helper to start");
    return EXIT_FAILED;
  }
  auto started = start_helper(location.path, args.trace);
  if (!started) {
    r.fail(explain_start_failure(location.path, started.error()));
    return EXIT_FAILED;
  }
  client::helper& h = *started;
  r.ok(concat("started (pid ", std::to_string(h.pid()), "), protocol version ",
              std::to_string(h.hello().version)));
  const status_fields helper_status = [&] {
    base::byte_buffer buffer;
    const std::string path =
        procfs::proc_path(procfs::PROC_ROOT, static_cast<std::uint32_t>(h.pid()), "status");
    const auto text = procfs::read_whole_file(path.c_str(), buffer);
    return text ? parse_status(*text) : status_fields{};
  }();
  const std::string helper_caps =
      helper_status.effective_capabilities
          ? concat(" (effective capabilities ", hex16(*helper_status.effective_capabilities), ")")
          : std::string();
  const bool root = self.status.real_uid && *self.status.real_uid == 0;
  if (h.hello().ptrace_capable) {
    r.ok(concat("it holds CAP_SYS_PTRACE", helper_caps,
                root ? ": it runs as root and may read any process"
                     : ": it may read your own processes whatever Yama says, and serves no "
                       "other user's"));
  } else {
    r.warn(concat("it lacks CAP_SYS_PTRACE", helper_caps,
                  ": it may read only your own processes, and only where Yama allows"));
    if (!file.has_ptrace) {
      r.fix(setcap_fix(location.path));
    }
  }

  r.heading("game processes");
  const auto scan = h.find_processes();
  if (!scan) {
    report_conversation_failure(h, scan.error(), "FindProcesses");
    return EXIT_HELPER;
  }
  std::vector<std::uint32_t> pids = scan->pids;
  for (const std::uint32_t pid : args.extra_pids) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) {
      pids.push_back(pid);
    }
  }
  if (scan->pids.empty()) {
    r.info(concat("no game process found among ", std::to_string(scan->scanned_count),
                  " processes. If the game runs in a container with its own process list (for "
                  "example a Flatpak), the helper cannot see it from here"));
    r.fix("start the host application, and with it the helper, inside that container");
  }
  bool conversation_failed = false;
  for (const std::uint32_t pid : pids) {
    check_process(r, h, pid, self, scope, location.path, conversation_failed);
    if (conversation_failed) {
      return EXIT_HELPER;
    }
  }
  out.write(r.failures() == 0 ? "\nno problem found\n"
                              : concat("\n", std::to_string(r.failures()),
                                       r.failures() == 1 ? " problem" : " problems", " found\n"));
  return r.failures() == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace kx::kxc
