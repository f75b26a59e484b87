#include "bin/kxc/findings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>

#include "base/directory.h"
#include "bin/kxc/accounts.h"
#include "bin/kxc/command_support.h"
#include "procfs/environ.h"
#include "procfs/log_file.h"
#include "procfs/maps.h"
#include "procfs/proc_path.h"
#include "procfs/processes.h"
#include "procfs/read_whole_file.h"

namespace kx::kxc {
namespace {

bool is_gone(int error) { return error == ENOENT || error == ESRCH; }

bool proc_entry_exists(std::uint32_t pid) {
  struct stat info = {};
  return ::stat(procfs::proc_path(procfs::PROC_ROOT, pid, "").c_str(), &info) == 0;
}

// kxc's own attempt at the lookup: the errno when it could not look at all, else whether it
// found something.
struct own_lookup {
  int error_number = 0;
  bool found = false;
};

own_lookup look_up_as_kxc(lookup_kind what, std::uint32_t pid) {
  own_lookup result;
  if (what == lookup_kind::prefix) {
    const auto prefix = procfs::look_up_wine_prefix(procfs::PROC_ROOT, pid);
    if (!prefix) {
      result.error_number = prefix.error().number;
      return result;
    }
    result.found = prefix->has_value();
    return result;
  }
  const std::string path = procfs::proc_path(procfs::PROC_ROOT, pid, "fd");
  const auto listing = base::directory::open(path.c_str());
  if (!listing) {
    result.error_number = listing.error().number;
    return result;
  }
  result.found = procfs::find_log_file(procfs::PROC_ROOT, pid).has_value();
  return result;
}

std::string_view what_is_read(lookup_kind what) {
  return what == lookup_kind::prefix ? "its environment" : "its open files";
}

std::string count_of_regions(std::size_t count, std::uint64_t bytes) {
  return concat(std::to_string(count), count == 1 ? " region of " : " regions of ",
                format_size(bytes));
}

}  // namespace

absence explain_absence(lookup_kind what, std::uint32_t pid, const process_facts& self) {
  absence why;
  if (!proc_entry_exists(pid)) {
    why.reason = absence_reason::no_such_process;
    return why;
  }
  const own_lookup mine = look_up_as_kxc(what, pid);
  const process_facts facts = read_process_facts(procfs::PROC_ROOT, pid);
  if (mine.error_number != 0) {
    if (facts.exists && facts.state == 'Z') {
      why.reason = absence_reason::exited;  // the kernel answers ESRCH for a zombie's environ
    } else if (is_gone(mine.error_number) || !proc_entry_exists(pid)) {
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
  if (mine.found) {
    why.reason = absence_reason::helper_refused;
  } else if (facts.state == 'Z') {
    why.reason = absence_reason::exited;
  } else {
    why.reason = absence_reason::not_found;
  }
  return why;
}

std::string_view absence_code(absence_reason reason) {
  switch (reason) {
    case absence_reason::no_such_process:
      return "no_such_process";
    case absence_reason::exited:
      return "exited";
    case absence_reason::not_permitted:
      return "not_permitted";
    case absence_reason::not_found:
      return "not_found";
    case absence_reason::helper_refused:
      return "helper_refused";
  }
  return "not_found";
}

std::string absence_note(lookup_kind what, const absence& why) {
  const bool prefix = what == lookup_kind::prefix;
  switch (why.reason) {
    case absence_reason::no_such_process:
      return "none: the process has gone";
    case absence_reason::exited:
      return prefix ? "none: it has exited (a zombie keeps no environment)"
                    : "none: it has exited (a zombie keeps no open files)";
    case absence_reason::not_permitted:
      return concat("unknown: ", what_is_read(what), " may not be read (",
                    describe_errno(static_cast<std::uint32_t>(why.error_number)), ")",
                    why.obstacle.empty() ? "" : concat(": ", why.obstacle));
    case absence_reason::not_found:
      return prefix ? "none: no WINEPREFIX in its environment"
                    : "none: no open file whose name ends in EE.log or ee.log";
    case absence_reason::helper_refused:
      return concat("unknown: the helper may not read ", what_is_read(what),
                    ", though kxc can (see 'kxc doctor')");
  }
  return "none";
}

std::string absence_sentence(lookup_kind what, std::uint32_t pid, const absence& why) {
  std::string process = concat("process ", std::to_string(pid));
  const bool prefix = what == lookup_kind::prefix;
  switch (why.reason) {
    case absence_reason::no_such_process:
      return concat("no ", process, " (it may have exited)");
    case absence_reason::exited:
      return concat(process, " has exited (a zombie, not yet reaped) and keeps no ",
                    prefix ? "environment" : "open files");
    case absence_reason::not_permitted:
      return concat("may not inspect ", process, ": ", what_is_read(what), " cannot be read (",
                    describe_errno(static_cast<std::uint32_t>(why.error_number)), ")",
                    why.obstacle.empty() ? "" : concat(": ", why.obstacle), "; see 'kxc doctor'");
    case absence_reason::not_found:
      return prefix ? concat(process, " has no WINEPREFIX in its environment")
                    : concat(process,
                             " holds no log file open (no open file whose name ends in EE.log "
                             "or ee.log)");
    case absence_reason::helper_refused:
      return concat("the helper may not read ", what_is_read(what), " of ", process,
                    ", though kxc can; see 'kxc doctor'");
  }
  return process;
}

void json_absence(json_writer& json, const std::optional<absence>& why) {
  if (!why) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("reason").string(absence_code(why->reason));
  json.key("error_number");
  if (why->error_number != 0) {
    json.number(static_cast<std::uint32_t>(why->error_number));
  } else {
    json.null();
  }
  json.end_object();
}

std::string describe_obstacles(const process_facts& process, const access_obstacles& obstacles) {
  std::vector<std::string> reasons;
  const status_fields& target = process.status;
  if (obstacles.other_user && target.effective_uid) {
    reasons.push_back(concat("it runs as another user, ", user_label(*target.effective_uid)));
  } else if (obstacles.other_group && target.effective_gid) {
    // Another user's process has that user's groups too; the user says it all.
    reasons.push_back(concat("its group ids are not all yours (it runs as ",
                             group_label(*target.effective_gid), ")"));
  }
  if (obstacles.not_dumpable) {
    reasons.emplace_back(
        "it is not dumpable, so the kernel hands its /proc files to root and lets only root "
        "inspect it");
  }
  return joined(reasons);
}

std::optional<unlisted_regions> find_unlisted_regions(std::uint32_t pid, bool include_large) {
  // Parsed as it is read: a maps text may run to hundreds of MB.
  const procfs::piece_buffer buffer;
  procfs::maps_parser parser(std::numeric_limits<std::uint64_t>::max());
  const std::string path = procfs::proc_path(procfs::PROC_ROOT, pid, "maps");
  const auto read = procfs::read_file_in_pieces(
      AT_FDCWD, path.c_str(), buffer.span(),
      [&](std::span<char> piece) { parser.feed({piece.data(), piece.size()}); });
  if (!read) {
    return std::nullopt;
  }
  const std::uint64_t limit =
      include_large ? procfs::LARGE_REGION_SIZE_LIMIT : procfs::REGION_SIZE_LIMIT;
  unlisted_regions unlisted;
  for (const procfs::region& r : parser.finish()) {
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

void json_unlisted(json_writer& json, const std::optional<unlisted_regions>& unlisted) {
  if (!unlisted) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("larger_count").number(unlisted->larger_count);
  json.key("larger_bytes").number(unlisted->larger_bytes);
  json.key("too_large_count").number(unlisted->too_large_count);
  json.key("too_large_bytes").number(unlisted->too_large_bytes);
  json.end_object();
}

std::vector<std::uint32_t> find_unreported_games(std::span<const std::uint32_t> reported) {
  std::vector<std::uint32_t> found;
  auto listing = base::directory::open(std::string(procfs::PROC_ROOT).c_str());
  if (!listing) {
    return found;
  }
  // The helper's own test, in the same bounded memory whatever a command line holds.
  const procfs::piece_buffer buffer;
  while (const char* name = listing->next()) {
    const auto pid = procfs::parse_pid(name);
    if (!pid || std::find(reported.begin(), reported.end(), *pid) != reported.end()) {
      continue;
    }
    if (procfs::is_game_process_at(listing->fd(), *pid, buffer.span())) {
      found.push_back(*pid);
    }
  }
  return found;
}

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
