/*
 * Turns error numbers, empty lookups, access obstacles and failed helper starts into text for
 * people. describe_errno is the base: a symbolic name from a fixed table plus the C library's
 * message, or "error N" for anything else. The explain_* functions add to that text what a number
 * means for a memory read, a region listing or a helper start. absence_code, absence_note and
 * absence_sentence switch over the same absence_reason values to give a JSON code, a short
 * status-line form and a full sentence. The not_permitted cases in the note and the sentence also
 * carry the errno and any obstacle text.
 */
#include "bin/kxc/explain.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "bin/kxc/accounts.h"
#include "bin/kxc/format.h"
#include "bin/kxc/session.h"

namespace kx::kxc {
namespace {

// Pairs an errno value with its symbolic name, so that describe_errno can print both.
struct errno_entry {
  int number;
  std::string_view name;
};

// The numbers a read, a listing or a start of the helper can report; others print as numbers.
constexpr errno_entry ERRNO_NAMES[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},
    {ENOEXEC, "ENOEXEC"},
    {EBADF, "EBADF"},
    {ECHILD, "ECHILD"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ETXTBSY, "ETXTBSY"},
    {ENOSPC, "ENOSPC"},
    {EROFS, "EROFS"},
    {EPIPE, "EPIPE"},
    {ERANGE, "ERANGE"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOSYS, "ENOSYS"},
    {ELOOP, "ELOOP"},
    {EOVERFLOW, "EOVERFLOW"},
    {EPROTO, "EPROTO"},
    {ETIMEDOUT, "ETIMEDOUT"},
};

// Names what a lookup had to read: the environment for a prefix, the open files for a log. The
// not_permitted and helper_refused wordings use it.
std::string_view what_is_read(lookup_kind what) {
  return what == lookup_kind::prefix ? "its environment" : "its open files";
}

}  // namespace

// Scans the table in order and compares as unsigned 32-bit. On a match it gives the name, then
// strerror's text in parentheses, so EACCES becomes "EACCES (" followed by the message and ")".
std::string describe_errno(std::uint32_t number) {
  for (const errno_entry& e : ERRNO_NAMES) {
    if (static_cast<std::uint32_t>(e.number) == number) {
      std::string text(e.name);
      text += " (";
      text += std::strerror(e.number);
      text += ")";
      return text;
    }
  }
  // A number that is not in the table gets no message text: 4321 gives "error 4321".
  std::string text = "error ";
  text += std::to_string(number);
  return text;
}

// Keeps describe_errno's text and adds a hint only for EPERM or EACCES, ESRCH and EFAULT. Any
// other number comes back as its bare description.
std::string explain_read_errno(std::uint32_t number) {
  std::string text = describe_errno(number);
  if (number == EPERM || number == EACCES) {
    text += "; the helper may not read this process, see 'kxc doctor'";
  } else if (number == ESRCH) {
    text += "; the process has exited";
  } else if (number == EFAULT) {
    text += "; the memory there is not mapped, or may not be read";
  }
  return text;
}

std::string explain_list_errno(std::uint32_t number) {
  // Zero is not an errno here, so it is tested first. A listing that fails with 0 stands for a map
  // text that is not UTF-8, and describe_errno would otherwise print "error 0".
  if (number == 0) {
    return "its memory map is not valid UTF-8 (a mapped file has such a name)";
  }
  // ENOENT and ESRCH both mean that the process entry is gone.
  if (number == ENOENT || number == ESRCH) {
    return concat(describe_errno(number), "; no such process");
  }
  if (number == EACCES || number == EPERM) {
    return concat(describe_errno(number), "; see 'kxc doctor'");
  }
  return describe_errno(number);
}

// Gives stable codes for JSON. The final return is reached only by a value outside the enum, which
// is reported as not_found.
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

// Begins with "none:" when the answer is known to be empty and "unknown:" when kxc could not tell.
// For not_permitted with EACCES and no obstacle, a prefix gives "unknown: its environment may not
// be read (EACCES (...))", with no trailing ": ".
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

// Covers the same cases as absence_note but names the pid, and for the two kinds of refusal it
// points to 'kxc doctor'. For example, pid 7 with not_found and log gives "process 7 holds no log
// file open (...)".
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

// A differing user hides a differing group: the group reason is added only when the user reason
// was not. Not being dumpable is added on its own. With no reasons, joined returns "".
std::string describe_obstacles(const process_facts& process, const access_obstacles& obstacles) {
  std::vector<std::string> reasons;
  const status_fields& target = process.status;
  // The user reason needs a known effective uid. When other_user is set but the uid is missing,
  // the else branch still tries the group reason.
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

// Handles three kinds of failure. spawn_failed is worded from its errno, with special text for
// ENOENT and EACCES. bad_hello with ETIMEDOUT reports the Hello timeout. Everything else goes
// through client::describe.
std::string explain_start_failure(const std::string& path, const client::client_error& error) {
  using kind = client::client_error::kind;
  if (error.what == kind::spawn_failed) {
    switch (error.number) {
      case ENOENT:
        return concat("cannot start the helper: ", path, " does not exist");
      case EACCES:
        return concat("cannot start the helper ", path,
                      ": permission denied (if it is installed for one group, your user must be "
                      "in that group; see 'kxc doctor')");
      default:
        return concat("cannot start the helper ", path, ": ", std::strerror(error.number));
    }
  }
  if (error.what == kind::bad_hello) {
    if (error.number == ETIMEDOUT) {
      // Divides the timeout's count by 1000 in integer arithmetic, so a count of 2500 prints as "2
      // s".
      return concat(path, " sent no Hello within ", std::to_string(HELLO_TIMEOUT.count() / 1000),
                    " s; is it the kx_linux_compat helper?");
    }
    return concat(path, " is not a working helper: ", client::describe(error));
  }
  return concat("cannot start the helper ", path, ": ", client::describe(error));
}

}  // namespace kx::kxc
