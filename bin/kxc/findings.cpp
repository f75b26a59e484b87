/*
 * Gathers kxc's own view of /proc, read with the user's rights, to explain what the helper left
 * out. explain_absence repeats the helper's prefix or log lookup through procfs. It then sets that
 * lookup's errno against the process's stat state to decide why nothing came back.
 * find_unlisted_regions and find_unreported_games each do a read, and unlisted_note and limit_note
 * only turn those counts and pids into text. Every note starts with "; " so that it can be
 * appended to an existing line.
 */
#include "bin/kxc/findings.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "procfs/environ.h"
#include "procfs/log_file.h"
#include "procfs/maps.h"
#include "procfs/processes.h"

namespace kx::kxc {
namespace {

// ENOENT or ESRCH from a read of /proc/PID means that the process is gone.
bool is_gone(int error) { return error == ENOENT || error == ESRCH; }

// kxc's own attempt at the lookup: the errno when it could not look at all, else whether it
// found something.
struct own_lookup {
  int error_number = 0;
  bool found = false;
};

// An outer error means that the lookup could not run, and its errno is returned. A success holding
// an empty optional means the lookup ran and found nothing.
own_lookup look_up_as_kxc(std::string_view proc_root, lookup_kind what, std::uint32_t pid) {
  const auto found = what == lookup_kind::prefix ? procfs::look_up_wine_prefix(proc_root, pid)
                                                 : procfs::look_up_log_file(proc_root, pid);
  if (!found) {
    return {found.error().number, false};
  }
  return {0, found->has_value()};
}

std::string count_of_regions(std::size_t count, std::uint64_t bytes) {
  return concat(std::to_string(count), count == 1 ? " region of " : " regions of ",
                format_size(bytes));
}

}  // namespace

// The entry is checked before any read, so a missing pid never reaches the lookup. The second
// has_process_entry after a failed read catches a process that exited between the two steps.
// Errnos other than EACCES or EPERM, such as EISDIR, are also filed as not_permitted, but with no
// obstacle text.
absence explain_absence(std::string_view proc_root, lookup_kind what, std::uint32_t pid,
                        const process_facts& self) {
  absence why;
  if (!procfs::has_process_entry(proc_root, pid)) {
    why.reason = absence_reason::no_such_process;
    return why;
  }
  const own_lookup mine = look_up_as_kxc(proc_root, what, pid);
  const process_facts facts = procfs::read_process_facts(proc_root, pid);
  if (mine.error_number != 0) {
    if (facts.exists && facts.state == 'Z') {
      why.reason = absence_reason::exited;  // the kernel answers ESRCH for a zombie's environ
    } else if (is_gone(mine.error_number) || !procfs::has_process_entry(proc_root, pid)) {
      why.reason = absence_reason::no_such_process;
    } else if (mine.error_number == EACCES || mine.error_number == EPERM) {
      why.reason = absence_reason::not_permitted;
      why.error_number = mine.error_number;
      why.obstacle = describe_obstacles(facts, find_access_obstacles(facts, self));
    } else {
      // Some other failure of the read: the helper's would be the same.
      why.reason = absence_reason::not_permitted;
      why.error_number = mine.error_number;
    }
    return why;
  }
  // The lookup ran. If kxc found a prefix or log where the helper found none, the helper was the
  // one kept out. Otherwise a zombie explains the absence, and failing that nothing is there.
  if (mine.found) {
    why.reason = absence_reason::helper_refused;
  } else if (facts.state == 'Z') {
    why.reason = absence_reason::exited;
  } else {
    why.reason = absence_reason::not_found;
  }
  return why;
}

// A region over the large limit counts as too large whatever include_large says. A region between
// the limit in force and the large limit counts as larger. With include_large both limits are
// equal, so larger stays 0. For regions of 1, 20, 40 and 100 MiB without it, 20 and 40 count as
// larger (60 MiB) and 100 as too large.
std::optional<unlisted_regions> find_unlisted_regions(std::string_view proc_root, std::uint32_t pid,
                                                      bool include_large) {
  // Parsed as it is read: a maps text may run to hundreds of MB.
  const auto regions =
      procfs::read_regions_up_to(proc_root, pid, std::numeric_limits<std::uint64_t>::max());
  if (!regions) {
    return std::nullopt;
  }
  const std::uint64_t limit =
      include_large ? procfs::LARGE_REGION_SIZE_LIMIT : procfs::REGION_SIZE_LIMIT;
  unlisted_regions unlisted;
  for (const procfs::region& r : *regions) {
    if (r.size > procfs::LARGE_REGION_SIZE_LIMIT) {
      ++unlisted.too_large_count;
      unlisted.too_large_bytes += r.size;
    } else if (r.size > limit) {
      ++unlisted.larger_count;
      unlisted.larger_bytes += r.size;
    }
  }
  return unlisted;
}

// Gives nothing when the map was unreadable or no region was left out. Otherwise each non-empty
// group becomes one part, and the parts are joined with ", ".
std::string unlisted_note(const std::optional<unlisted_regions>& unlisted) {
  if (!unlisted || !unlisted->any()) {
    return {};
  }
  std::vector<std::string> parts;
  if (unlisted->larger_count > 0) {
    parts.push_back(concat(count_of_regions(unlisted->larger_count, unlisted->larger_bytes),
                           " over 16 MiB (--large lists ",
                           unlisted->larger_count == 1 ? "it)" : "them)"));
  }
  if (unlisted->too_large_count > 0) {
    parts.push_back(concat(count_of_regions(unlisted->too_large_count, unlisted->too_large_bytes),
                           " over 64 MiB, never listed (kxc read still reads ",
                           unlisted->too_large_count == 1 ? "it)" : "them)"));
  }
  return concat("; left out: ", joined(parts));
}

// Runs one linear search of `reported` for each pid the walk yields, and keeps the walk's order.
std::vector<std::uint32_t> find_unreported_games(std::string_view proc_root,
                                                 std::span<const std::uint32_t> reported) {
  // The helper's own walk, in the same bounded memory whatever a command line holds, on past its
  // limit.
  std::vector<std::uint32_t> found;
  procfs::game_process_walk walk(proc_root);
  while (const auto pid = walk.next()) {
    if (std::find(reported.begin(), reported.end(), *pid) == reported.end()) {
      found.push_back(*pid);
    }
  }
  return found;
}

// Stays silent until `reported` reaches the helper's cap. At the cap with no other pids found,
// only the cap is stated.
std::string limit_note(std::size_t reported, std::span<const std::uint32_t> unreported) {
  if (reported < procfs::MAX_GAME_PROCESSES) {
    return {};
  }
  std::string note =
      concat("; the helper reports at most ", std::to_string(procfs::MAX_GAME_PROCESSES));
  if (unreported.empty()) {
    return note;
  }
  std::vector<std::string> pids;
  for (const std::uint32_t pid : unreported) {
    pids.push_back(std::to_string(pid));
  }
  return concat(
      note, ", and ", std::to_string(unreported.size()),
      unreported.size() == 1 ? " more is running: " : " more are running: ", joined(pids));
}

}  // namespace kx::kxc
