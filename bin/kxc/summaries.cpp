/*
 * Turns helper results into the one-line texts that the status-style commands print. summarize
 * folds a region listing into an error number, a count, a total size and the first region's start.
 * Each *_line function then renders one fact as a sentence, choosing singular or plural and
 * passing error numbers to the explain helpers.
 */
#include "bin/kxc/summaries.h"

#include <unistd.h>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"

namespace kx::kxc {

region_summary summarize(const client::region_list& list) {
  region_summary summary;
  // The error number is copied even when regions came back too, so region_line decides between the
  // two.
  summary.error_number = list.error_number;
  summary.count = list.regions.size();
  for (const client::region& r : list.regions) {
    summary.total_bytes += r.size;
  }
  // first_start stays empty for an empty list, so a caller can tell no region from a region
  // starting at 0.
  if (!list.regions.empty()) {
    summary.first_start = list.regions.front().start;
  }
  return summary;
}

std::string region_line(const region_summary& s) {
  // An error wins over the counts: only its explanation is shown.
  if (s.error_number) {
    return concat("cannot list: ", explain_list_errno(*s.error_number));
  }
  return concat(std::to_string(s.count), s.count == 1 ? " region, " : " regions, ",
                format_size(s.total_bytes));
}

std::string read_line(const std::optional<read_test>& test) {
  if (!test) {
    return "no listed region to try";
  }
  if (!test->outcome.ok()) {
    return concat("failed at ", format_address(test->address), ": ",
                  explain_read_errno(*test->outcome.error_number));
  }
  return concat(std::to_string(test->outcome.count), " bytes at ", format_address(test->address),
                ": ok");
}

std::string reads_line(bool capable, bool yama_forbids_all) {
  // Yama's mode 3 is checked first because it forbids every read whatever the capability.
  if (yama_forbids_all) {
    return "of no other process: Yama ptrace_scope 3 forbids that to every program until the "
           "next reboot, whatever the helper holds (see 'kxc doctor')";
  }
  if (!capable) {
    return "of your own processes only, and only where the kernel's ptrace rules allow: the "
           "helper lacks CAP_SYS_PTRACE (see 'kxc doctor')";
  }
  // Only with the capability does the real user id of this process choose between any process and
  // the user's own.
  if (::getuid() == 0) {
    return "of any process: the helper holds CAP_SYS_PTRACE and runs as root";
  }
  return "of your own processes, past Yama's ptrace restriction: the helper holds "
         "CAP_SYS_PTRACE (other users' processes stay closed to it)";
}

std::string game_count_line(std::size_t games, std::uint32_t scanned) {
  // Even with no game found, the line still says how many processes were looked at.
  if (games == 0) {
    return concat("no game process is running (", std::to_string(scanned), " processes examined)");
  }
  return concat(std::to_string(games), games == 1 ? " game process" : " game processes", " among ",
                std::to_string(scanned), " processes examined");
}

}  // namespace kx::kxc
