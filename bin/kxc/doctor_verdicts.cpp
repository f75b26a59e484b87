// The judgements of kxc doctor: pure functions of what it found, kept apart from the checks
// that gather the facts so that each case can be tested.

#include <charconv>
#include <cstdio>

#include "bin/kxc/doctor.h"
#include "bin/kxc/format.h"
#include "procfs/capabilities.h"
#include "protocol/wire.h"

namespace kx::kxc {
namespace {

// The top byte of the capability attribute's first word gives the layout revision; the remaining
// bits are flags.
constexpr std::uint32_t CAP_REVISION_MASK = 0xFF000000;
constexpr std::uint32_t CAP_REVISION_1 = 0x01000000;
constexpr std::uint32_t CAP_REVISION_2 = 0x02000000;
constexpr std::uint32_t CAP_REVISION_3 = 0x03000000;
// The only flag read here; when it is set, the permitted capabilities become effective as soon as
// the program starts.
constexpr std::uint32_t CAP_FLAG_EFFECTIVE = 0x000001;

// Reads four little-endian bytes at `offset`. The caller must ensure offset + 4 is within `bytes`;
// parse_file_capability does this by accepting only exact attribute sizes.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return protocol::load_u32_le(bytes.subspan(offset).first<4>());
}

// Keeps only the permission, set-id and sticky bits, as four octal digits. For example, a regular
// file's mode 0100755 prints as "0755".
std::string mode_text(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777U);
  return text;
}

// Yama alone stands in the way of a helper without CAP_SYS_PTRACE: the capability, unless the
// kernel would ignore it here.
void add_yama_causes(const refusal_facts& f, std::string_view helper_path,
                     std::vector<advice>& causes) {
  // Names the Yama restriction that add_yama_causes reports as the first cause in every branch.
  // The second entry, when there is one, explains why the capability is absent.
  const std::string& yama = f.scope.restriction;
  // When the kernel would ignore a file capability, that entry's fix replaces the setcap advice.
  if (f.capability_blocked) {
    // Advising setcap would not help: the kernel would ignore the capability.
    causes.push_back({yama, ""});
    causes.push_back({concat(f.file_has_capability
                                 ? "the helper's file carries cap_sys_ptrace+ep, but the kernel "
                                   "ignores it here: "
                                 : "a file capability would not help here: ",
                             f.capability_blocked->problem),
                      f.capability_blocked->fix});
  } else if (f.file_has_capability) {
    // The file has the capability but the process lacks it, so the helper findings give the
    // reason. No fix is attached here.
    causes.push_back({yama, ""});
    causes.push_back(
        {"the helper's file carries cap_sys_ptrace+ep, yet the helper started "
         "without it",
         "see the findings about the helper above"});
  } else {
    // Only in this case does setcap help, so the fix goes with the Yama cause itself.
    causes.push_back({yama, setcap_fix(helper_path)});
  }
}

}  // namespace

// Shared by the refusal causes and the helper capability finding, so both give the same command
// and caveat.
std::string setcap_fix(std::string_view path) {
  return concat("sudo setcap cap_sys_ptrace+ep ", path,
                "  (first restrict who may run it: owner root, a dedicated group, mode 0750; see "
                "the README)");
}

// Parses the file capability attribute from its stored bytes. It returns nullopt on a short
// attribute, an unknown revision, or a size that does not fit the revision. An exact size is
// required for each revision, so every load_u32 below stays inside the span.
std::optional<file_capability> parse_file_capability(std::span<const std::uint8_t> attribute) {
  if (attribute.size() < 4) {
    return std::nullopt;
  }
  // The magic word holds both the revision and the effective flag.
  const std::uint32_t magic = load_u32(attribute, 0);
  std::size_t words = 0;
  // Revision 1 is the magic word plus one permitted/inheritable pair (4 + 8 = 12 bytes). Revision
  // 2 has two pairs (4 + 16 = 20).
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
    // Revision 3 has the same two pairs plus four trailing bytes (24 in all). Those trailing bytes
    // are not read here.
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
  // The effective flag applies to the whole file, not to each capability, so one bit is enough.
  caps.effective = (magic & CAP_FLAG_EFFECTIVE) != 0;
  // Each pair is eight bytes: permitted first, then inheritable. The second pair supplies the
  // upper 32 bits. For example, in a 20-byte attribute, permitted comes from offsets 4 and 12, and
  // inheritable from offsets 8 and 16.
  for (std::size_t i = 0; i < words; ++i) {
    caps.permitted |= std::uint64_t{load_u32(attribute, 4 + 8 * i)} << (32 * i);
    caps.inheritable |= std::uint64_t{load_u32(attribute, 8 + 8 * i)} << (32 * i);
  }
  return caps;
}

// A missing file means Yama is not present. In that case the verdict keeps its defaults: no scope,
// no need for the capability, and nothing blocked.
ptrace_scope_verdict judge_ptrace_scope(std::optional<std::string_view> content) {
  ptrace_scope_verdict verdict;
  if (!content) {
    verdict.explanation =
        "Yama is not active (no /proc/sys/kernel/yama/ptrace_scope): only the ordinary rules "
        "apply, so the helper may read your own processes unless they are undumpable";
    return verdict;
  }
  std::string_view text = *content;
  // The file is read with its newline, so "1\n" trims to "1". A value that is empty after trimming
  // makes from_chars fail below.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  int scope = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scope);
  // Rejects text with trailing characters, such as "1x", as well as negative values. A text that
  // is not a number at all, such as "abc", fails in from_chars.
  if (error != std::errc() || end != text.data() + text.size() || scope < 0) {
    verdict.explanation =
        concat("Yama ptrace_scope holds '", printable(text), "', which kxc cannot judge");
    return verdict;
  }
  // The scope is recorded only once it has parsed. The switch then sets the explanation and, above
  // 0, the restriction text that the other judgements quote.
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
      verdict.restriction =
          "Yama ptrace_scope 1 lets a program without CAP_SYS_PTRACE read only its own children, "
          "and the game is not the helper's child";
      break;
    case 2:
      verdict.needs_capability = true;
      verdict.explanation =
          "Yama ptrace_scope 2 (admin only): only a helper with CAP_SYS_PTRACE may read other "
          "processes, its own children included";
      verdict.restriction =
          "Yama ptrace_scope 2 lets no program without CAP_SYS_PTRACE read another process, not "
          "even its own child";
      break;
    // Scope 3 and any larger value are treated alike: nothing may attach, whatever the capability.
    default:
      verdict.needs_capability = true;
      verdict.blocks_everything = true;
      verdict.explanation = concat("Yama ptrace_scope ", std::to_string(scope),
                                   " (no attach): no process may read another's memory, not "
                                   "even with CAP_SYS_PTRACE, until the next reboot");
      verdict.restriction = concat("Yama ptrace_scope ", std::to_string(scope),
                                   " lets no program read another process, not even with "
                                   "CAP_SYS_PTRACE, until the next reboot");
      break;
  }
  return verdict;
}

// Returns nullopt when the current user may run the file at `path`; otherwise returns the reason
// and a fix. The checks run in the order the kernel applies them.
std::optional<advice> judge_execution(const execution_facts& f, std::string_view path) {
  const std::string mode = mode_text(f.mode);
  // Built up front, but used only when the owner alone may execute the file.
  const std::string group_fix =
      concat("sudo chown root:GROUP ", path, " && sudo chmod 0750 ", path,
             "  (GROUP: a group of the users who may read the game; chown drops a file "
             "capability, so run setcap again afterwards)");
  // This test runs before the root test, because root also needs at least one execute bit.
  if ((f.mode & 0111U) == 0) {
    // Without any execute bit even root cannot run it; joining a group would not help.
    return advice{
        concat("nobody may execute it (mode ", mode, ")"),
        f.group == 0
            ? concat("sudo chmod 0755 ", path,
                     "  (or, to let only some users run it, give it a group of its own and mode "
                     "0750; see the README)")
            : concat("sudo chmod 0750 ", path, "  (then the members of group ", f.group_text,
                     " may run it)")};
  }
  // Root may execute the file once any execute bit is set.
  if (f.uid == 0) {
    return std::nullopt;
  }
  // The kernel looks at one class of bits only: the owner's, else the group's, else the others'.
  if (f.uid == f.owner) {
    // For the owner only the owner bit counts. With mode 0070, the owner is refused even though
    // everyone in the group may run the file.
    if ((f.mode & 0100U) != 0) {
      return std::nullopt;
    }
    return advice{concat("you own it, but its owner may not execute it (mode ", mode, ")"),
                  concat("chmod u+x ", path)};
  }
  if (f.holds_group) {
    if ((f.mode & 0010U) != 0) {
      return std::nullopt;
    }
    return advice{concat("its group ", f.group_text,
                         ", which you are in, may not execute it (mode ", mode, ")"),
                  concat("sudo chmod g+x ", path)};
  }
  if ((f.mode & 0001U) != 0) {
    return std::nullopt;
  }
  // From here on the caller is neither the owner nor in the group, and others may not execute the
  // file.
  if ((f.mode & 0010U) == 0) {
    return advice{concat("only its owner may execute it (mode ", mode, ")"), group_fix};
  }
  // The user is in the group's list but not in this session's groups, so logging in again is
  // enough; usermod is not needed.
  if (f.listed_in_group) {
    return advice{concat("only the members of group ", f.group_text,
                         " may execute it, and you joined that group after this session began"),
                  concat("log out and in again (or run 'newgrp ", f.group_name, "')")};
  }
  return advice{
      concat("only the members of group ", f.group_text, " may execute it (mode ", mode,
             "), and you are not one"),
      concat("sudo usermod -aG ", f.group_name, " ", f.user_name, ", then log out and in again")};
}

// The checks are ordered by severity. An effective capability held by a non-root helper fails
// first. Then comes a held capability, then one that is not needed, then a blocking scope, and
// last a missing capability.
capability_finding judge_helper_capability(const capability_facts& f,
                                           std::string_view helper_path) {
  // Appended to every message when the helper's capability sets are known; otherwise it is empty.
  const std::string sets = f.sets ? concat(" (effective ", hex16(f.sets->effective), ", permitted ",
                                           hex16(f.sets->permitted), ")")
                                  : std::string();
  // Root is exempt because root may read every process anyway. This test does not depend on
  // f.capable.
  if (!f.root && f.sets && (f.sets->effective & procfs::PTRACE_CAPABILITY_MASK) != 0) {
    // The restricted mode lowers it before the Hello, whatever the Hello says; held like this,
    // the kernel lets the helper read every process, other users' too.
    return {finding_level::fail,
            concat("it keeps CAP_SYS_PTRACE in its effective set between reads", sets,
                   ", although it runs for you and not for root: it may read other users' "
                   "processes too"),
            concat("sudo setcap -r ", helper_path,
                   "  (take the capability away until a helper that lowers it is installed)")};
  }
  // Even with the capability, a scope that blocks everything only gives a warning, not ok.
  if (f.capable) {
    if (f.root) {
      const std::string held = concat("it holds CAP_SYS_PTRACE", sets, " and runs as root");
      if (f.scope.blocks_everything) {
        return {finding_level::warn, concat(held, ", but ", f.scope.restriction), ""};
      }
      return {finding_level::ok, concat(held, ": it may read any process"), ""};
    }
    const std::string held = concat(
        "it holds CAP_SYS_PTRACE in its permitted set and raises it only for each read", sets);
    if (f.scope.blocks_everything) {
      return {finding_level::warn, concat(held, ", but ", f.scope.restriction), ""};
    }
    return {finding_level::ok,
            concat(held,
                   ": Yama's ptrace restriction does not stop it; the kernel still keeps other "
                   "users' processes from it"),
            ""};
  }
  // The remaining branches cover a helper without the capability. They are ordered so that each
  // finding mentions the file's findings only where those explain the case.
  const std::string lacks = concat("it lacks CAP_SYS_PTRACE", sets);
  if (!f.scope.needs_capability) {
    // The capability lifts Yama's restriction and nothing else, so here it would change nothing.
    return {finding_level::ok,
            concat(lacks,
                   ", and needs none here: without Yama's restriction it may read your own "
                   "processes"),
            ""};
  }
  if (f.scope.blocks_everything) {
    // Only a reboot helps, which the kernel's finding says.
    return {finding_level::info,
            concat(lacks, ", which would not help here: ", f.scope.restriction), ""};
  }
  // No fix is offered here: setcap has already been done.
  if (f.file_has_capability) {
    // Why the kernel ignored the file's capability is reported with the file.
    return {finding_level::warn,
            concat(lacks, ", although its file carries it: ", f.scope.restriction), ""};
  }
  // Where the kernel would ignore a file capability, the file's findings say so instead.
  return {finding_level::warn, concat(lacks, ": ", f.scope.restriction),
          f.root || f.capability_blocked ? "" : setcap_fix(helper_path)};
}

// Lists the likely causes of a refused read, most decisive first. The function returns as soon as
// one group of causes applies. A scope that blocks everything outranks everything else, then root,
// then the process's ids and dumpability, then Yama.
std::vector<advice> judge_refusal(const refusal_facts& f, std::string_view helper_path) {
  std::vector<advice> causes;
  if (f.scope.blocks_everything) {
    // The scope is always recorded when it blocks everything; 3 is only a fallback should no
    // number be present.
    causes.push_back({concat("Yama ptrace_scope ", std::to_string(f.scope.scope.value_or(3)),
                             " forbids it to everyone, root included, until the next reboot"),
                      "reboot; then keep ptrace_scope at 2 or lower (sysctl "
                      "kernel.yama.ptrace_scope)"});
    return causes;
  }
  // Root is exempt from the id, dumpability and Yama checks below. Only a missing capability, or
  // something outside those rules, can refuse it.
  if (f.root) {
    if (!f.capable) {
      causes.push_back(
          {"the helper runs as root but without CAP_SYS_PTRACE (a container or "
           "sandbox took it away)",
           "run it where root keeps CAP_SYS_PTRACE"});
    } else {
      causes.push_back(
          {"unknown: the helper runs as root with CAP_SYS_PTRACE, so a security "
           "module (such as AppArmor or SELinux) or a user namespace refuses it",
           ""});
    }
    return causes;
  }
  // The kernel's own rules come first: they hold with or without the capability.
  const std::string_view anyway =
      f.capable ? "; CAP_SYS_PTRACE in the helper lifts only Yama's restriction, not this" : "";
  // These id and dumpability obstacles can all be listed together. The capability does not lift
  // any of them, so `anyway` says so when the helper holds it.
  if (f.obstacles.other_user) {
    causes.push_back({concat("it runs as another user, ", f.process_user,
                             ": the kernel lets you read only processes whose user ids are all "
                             "yours",
                             anyway),
                      "run the host application as the user who runs the game"});
  }
  // Another user's process has that user's groups too; the user is the cause to fix.
  if (f.obstacles.other_group && !f.obstacles.other_user) {
    // This cause is reported only when the user ids match, so that a process of another user does
    // not also get a group cause.
    causes.push_back({concat("its group ids are not all yours (it runs as ", f.process_group,
                             "): the kernel lets you read only processes whose group ids are all "
                             "yours",
                             anyway),
                      "start the game with your own group, not through sg, newgrp or a "
                      "set-group-id program"});
  }
  // No fix is given, because only root could read such a process.
  if (f.obstacles.not_dumpable) {
    causes.push_back({concat("it is not dumpable (it started with raised privileges or made itself "
                             "undumpable): the kernel lets only root read it",
                             anyway),
                      ""});
  }
  // Kernel obstacles hide Yama: with both present, only the kernel's causes are shown.
  if (!causes.empty()) {
    return causes;
  }
  // Yama explains the refusal only when it demands the capability and the helper lacks it.
  if (!f.capable && f.scope.needs_capability) {
    add_yama_causes(f, helper_path, causes);
    return causes;
  }
  // With neither the ids nor Yama to blame, the cause is unknown, and the text depends on whether
  // the helper had the capability.
  causes.push_back({f.capable ? "unknown: the helper holds CAP_SYS_PTRACE and the process runs "
                                "wholly as you, so a security module (such as AppArmor or "
                                "SELinux) or a user namespace refuses it"
                              : "unknown: neither Yama nor the process's ids stand in the way, so "
                                "a security module (such as AppArmor or SELinux) or a user "
                                "namespace refuses it",
                    ""});
  return causes;
}

}  // namespace kx::kxc
