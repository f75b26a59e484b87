#pragma once

// The judgements of kxc doctor: why reads of the game's memory may fail and how to fix each
// cause, as pure functions of what the checks found, so they can be tested with made-up input.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/process_labels.h"

namespace kx::kxc {

// The file capabilities of a program, as the security.capability extended attribute holds them.
struct file_capability {
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  bool effective = false;  // raised into the effective set at exec
};

// Decodes a security.capability attribute (revision 1, 2 or 3, little-endian); nullopt when it
// is malformed or of an unknown revision.
std::optional<file_capability> parse_file_capability(std::span<const std::uint8_t> attribute);

// What the Yama setting means for the helper.
struct ptrace_scope_verdict {
  std::optional<int> scope;        // nullopt: Yama is absent or the value unreadable
  bool needs_capability = false;   // reads of a non-child need CAP_SYS_PTRACE
  bool blocks_everything = false;  // no read of another process can work until reboot
  std::string explanation;         // one or two sentences for people
  // What the setting lets a program read, as one clause, where it restricts anything: "Yama
  // ptrace_scope 2 lets no program without CAP_SYS_PTRACE read another process, ...".
  std::string restriction;
};

// Judges the content of /proc/sys/kernel/yama/ptrace_scope; nullopt when the file does not exist.
ptrace_scope_verdict judge_ptrace_scope(std::optional<std::string_view> content);

// A finding and what to do about it; `fix` may be empty when nothing can be done from here.
struct advice {
  std::string problem;
  std::string fix;
};

// Who may execute the helper's file, as the kernel decides it from the mode bits.
struct execution_facts {
  unsigned mode = 0;  // permission bits, such as 0750
  uid_t owner = 0;
  gid_t group = 0;
  uid_t uid = 0;                 // the user running kxc
  bool holds_group = false;      // this session holds the file's group (primary or supplementary)
  bool listed_in_group = false;  // the group database lists the user in the file's group
  std::string group_text;        // "kxread (gid 1001)"
  std::string group_name;        // "kxread", or the number when the group has no name
  std::string user_name;         // for usermod; the number when the user has no name
};

// Why the user may not execute the helper and how to change that; nullopt when the mode bits
// let them (a directory on the path, a mount option or a security module may still refuse).
std::optional<advice> judge_execution(const execution_facts& facts, std::string_view path);

// What decides a refused read or listing of a process.
struct refusal_facts {
  bool root = false;     // kxc, and so the helper, runs as root
  bool capable = false;  // the helper holds CAP_SYS_PTRACE
  ptrace_scope_verdict scope;
  access_obstacles obstacles;        // from the process's /proc entries
  std::string process_user;          // "root (uid 0)": whom the process runs as
  std::string process_group;         // "games (gid 60)"
  bool file_has_capability = false;  // the helper's file carries cap_sys_ptrace+ep
  // Why the kernel would not give the helper a file capability here (a nosuid mount,
  // no_new_privs, the bounding set), and the fix; nullopt when it would.
  std::optional<advice> capability_blocked;
};

// A capability mask as the status file shows it: 16 hex digits.
std::string hex16(std::uint64_t value);

// A process's effective and permitted capability sets, one bit per capability.
struct capability_sets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
};

// What decides doctor's finding about the helper's CAP_SYS_PTRACE.
struct capability_facts {
  bool capable = false;                 // the Hello says the helper holds CAP_SYS_PTRACE
  bool root = false;                    // kxc, and so the helper, runs as root
  std::optional<capability_sets> sets;  // the running helper's, as capget reports them
  ptrace_scope_verdict scope;
  bool file_has_capability = false;  // the helper's file carries cap_sys_ptrace+ep
  bool capability_blocked = false;   // the kernel would ignore a file capability here
};

enum class finding_level { ok, info, warn, fail };

// A finding, with its fix when there is one to give.
struct capability_finding {
  finding_level level = finding_level::info;
  std::string text;
  std::string fix;
};

// Whether the helper holds CAP_SYS_PTRACE as it should, and what that lets it read at this Yama
// setting: for a user who is not root it is held in the permitted set only and raised for each
// read (the restricted mode), so an effective one while it waits is a failure.
capability_finding judge_helper_capability(const capability_facts& facts,
                                           std::string_view helper_path);

// The causes of a refusal, each with its fix. A helper with CAP_SYS_PTRACE for a user who is not
// root gets past Yama only: the kernel still refuses processes that the user could not inspect
// anyway (another user's or group's, or undumpable ones), so the capability is advised only
// where Yama alone stands in the way.
std::vector<advice> judge_refusal(const refusal_facts& facts, std::string_view helper_path);

// The advice to give the helper file CAP_SYS_PTRACE.
std::string setcap_fix(std::string_view path);

}  // namespace kx::kxc
