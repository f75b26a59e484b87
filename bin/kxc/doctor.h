#pragma once

// kxc doctor: finds out why reads of the game's memory may fail and says how to fix each cause.
// The judgements are pure functions of what was read, so they can be tested with made-up input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bin/kxc/arguments.h"
#include "bin/kxc/session.h"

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
};

// Judges the content of /proc/sys/kernel/yama/ptrace_scope; nullopt when the file does not exist.
ptrace_scope_verdict judge_ptrace_scope(std::optional<std::string_view> content);

// Runs every check and prints the findings. `helper_path` may be empty when no helper was found;
// `tried` lists where kxc looked. Returns EXIT_DONE, or EXIT_FAILED when a check failed.
int run_doctor(const invocation& args, const helper_location& location, output& out);

}  // namespace kx::kxc
