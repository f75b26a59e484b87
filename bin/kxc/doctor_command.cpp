// kxc doctor: why reads of the game's memory may fail, and how to fix each cause. It starts the
// helper itself, after checking what would keep it from starting or from reading.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bin/kxc/command.h"
#include "bin/kxc/doctor_checks.h"
#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"

namespace kx::kxc {
namespace {

// Filled by parse_doctor in operand order, keeping duplicates, so a pid given twice is checked
// twice; an empty list makes examine search for game processes instead.
struct doctor_args {
  std::vector<std::uint32_t> extra_pids;  // the processes named; none: the game's
};

// The capability sets of process `pid` from the kernel; nullopt when it will not say.
std::optional<capability_sets> read_capability_sets(pid_t pid) {
  // A version 3 header asks for the full 64-bit sets, which the kernel returns split over two
  // 32-bit words per set; zeroing `data` keeps any word the kernel leaves unfilled as an empty
  // set.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, pid};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // capget fails, for example, when `pid` no longer exists; the caller then gets no sets rather
  // than zeros that would look like a helper without capabilities.
  if (::syscall(SYS_capget, &header, data) != 0) {
    return std::nullopt;
  }
  // Word 0 holds capabilities 0 to 31 and word 1 holds 32 to 63: low 0x80000 with high 1 gives
  // 0x100080000.
  const auto join = [](std::uint32_t low, std::uint32_t high) {
    return (std::uint64_t{high} << 32) | low;
  };
  // capability_sets takes effective first, then permitted.
  return capability_sets{join(data[0].effective, data[1].effective),
                         join(data[0].permitted, data[1].permitted)};
}

// The helper, started: whether it holds CAP_SYS_PTRACE as it should, and whether it needs to here.
void check_started_helper(report& r, client::helper& h, const process_facts& self,
                          const ptrace_scope_verdict& scope, const helper_file_facts& file,
                          const helper_location& location) {
  r.ok(concat("started (pid ", std::to_string(h.pid()), "), protocol version ",
              std::to_string(h.hello().version)));
  // Root here means a known real uid of 0; an unknown uid counts as not root. `sets` may be
  // nullopt when capget refused, and is passed on as is.
  r.judged(judge_helper_capability({.capable = h.hello().ptrace_capable,
                                    .root = self.status.real_uid && *self.status.real_uid == 0,
                                    .sets = read_capability_sets(h.pid()),
                                    .scope = scope,
                                    .file_has_capability = file.has_ptrace,
                                    .capability_blocked = file.capability_blocked.has_value()},
                                   location.path));
}

// Runs every check into `r`; kxc's exit status.
int examine(command_context& c, const doctor_args& args, report& r) {
  const helper_location& location = c.location;
  // Read once, so the session check and every process check judge against the same view of kxc
  // itself.
  const process_facts self = own_facts(c.proc_root);
  // These checks run before the helper is started, so their findings are printed even when it
  // cannot start, and their results feed the judgments made afterwards.
  check_session(r, self.status);
  const helper_file_facts file = check_helper_file(r, location, self.status);
  const ptrace_scope_verdict scope = check_kernel(r, c.proc_root);

  r.heading("helper");
  // Returning here skips conclude, so the report ends without a conclusion line.
  if (!file.exists) {
    r.fail("not started: there is no helper to start");
    return EXIT_FAILED;
  }
  auto started = start_helper(location.path, {.trace = c.trace});
  if (!started) {
    r.fail(explain_start_failure(location.path, started.error()));
    return EXIT_FAILED;
  }
  client::helper& h = *started;
  check_started_helper(r, h, self, scope, file, location);

  // conversation_failed starts false; any check that loses the conversation with the helper sets
  // it.
  check_context checks{h, self, scope, file, location.path, c.proc_root};
  if (args.extra_pids.empty()) {
    r.heading("game processes");
    check_games(r, checks);
  } else {
    r.heading(args.extra_pids.size() == 1 ? "the process named" : "the processes named");
    for (const std::uint32_t pid : args.extra_pids) {
      check_process(r, checks, pid, true);
      // Once the conversation has failed, the remaining pids are not asked about.
      if (checks.conversation_failed) {
        break;
      }
    }
  }
  // A broken conversation gets its own exit status and no conclusion, whatever the failure count.
  if (checks.conversation_failed) {
    return EXIT_HELPER;
  }
  r.conclude();
  // Only fail findings count, including those judged and those from the process checks; warnings
  // leave the status at EXIT_DONE.
  return r.failures() == 0 ? EXIT_DONE : EXIT_FAILED;
}

// The first operand that is not a valid pid aborts parsing with its error; no operands yields
// empty extra_pids.
base::result<doctor_args, operand_error> parse_doctor(const command_line& line) {
  doctor_args args;
  for (const std::string_view text : line.operands) {
    const auto pid = parse_pid_operand(text);
    if (!pid) {
      return pid.error();
    }
    args.extra_pids.push_back(*pid);
  }
  return args;
}

// The checks gather their findings, which are printed when they are done.
int run_doctor(command_context& c, const doctor_args& args) {
  // The whole report is gathered before anything is written, so it is printed the same way on
  // every return path of examine.
  report r;
  const int status = examine(c, args, r);
  c.out.write(render_text(r));
  return status;
}

// A single optional, repeating PID operand: zero or more pids on the command line.
constexpr operand_spec OPERANDS[] = {
    {.name = "PID", .completes = completion::game_pid, .optional = true, .repeats = true}};

}  // namespace

extern const command_spec DOCTOR_COMMAND = {
    .name = "doctor",
    .synopsis = "[PID...]",
    .summary = "why reads may fail, and how to fix each cause",
    .description = R"help(
Explains why reads of the game's memory may fail, and how to fix each cause: the helper's
capabilities and its file's, the kernel's ptrace restrictions (Yama), a game of another user, a
game inside a container or another pid namespace. Checks each PID given, or else each game
process the helper finds (other users' games only by name: they are not yours to read), with a
test read, and says why a prefix or log cannot be learned.

example:
  kxc doctor
)help",
    .manual = R"help(
Why reads may fail (capabilities, the kernel's Yama setting, another user, another pid
namespace, nosuid mounts, no_new_privs), and how to fix each cause.)help",
    .operands = OPERANDS,
    .helper = helper_use::none,
    .parse = parse_into<doctor_args, parse_doctor, run_doctor>,
};

}  // namespace kx::kxc
