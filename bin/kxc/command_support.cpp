/*
 * Shared helpers for kxc's commands. They turn a process's procfs facts into a printable line or
 * JSON fields, and turn errno values from the helper's replies into explanations. They condense a
 * region listing and a test read into one status line or JSON object, and split long memory reads
 * into requests. range_reads cuts one address range into requests of at most client::MAX_READ
 * bytes. region_reads chains the ranges of all listed regions into one index space and remembers
 * where each region's requests begin, so request(index) can find its region by binary search while
 * next() hands requests out one at a time. listed_regions reports both of its failure kinds itself
 * and gives the caller only an exit status to return.
 */
#include "bin/kxc/command_support.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/byte_buffer.h"
#include "bin/kxc/session.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"

namespace kx::kxc {
namespace {

// How much of a command line fits on a line of `kxc status` or `kxc processes`.
constexpr std::size_t COMMAND_LINE_WIDTH = 160;

// Cuts the text to at most `width` bytes and appends "...". If byte `width` is a UTF-8
// continuation byte (10xxxxxx), the cut moves back to that character's lead byte so no character
// is split. Example: width 5 with a two-byte character at bytes 4 and 5: text[5] is a continuation
// byte, so cut becomes 4 and bytes 0 to 3 are kept.
std::string shortened(std::string text, std::size_t width) {
  if (text.size() <= width) {
    return text;
  }
  std::size_t cut = width;
  // text[cut] is in range here because the size exceeds `width` and cut only decreases.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;  // not inside a UTF-8 sequence
  }
  text.resize(cut);
  text += "...";
  return text;
}

}  // namespace

process_facts own_facts() {
  return read_process_facts(procfs::PROC_ROOT, static_cast<std::uint32_t>(::getpid()));
}

std::string_view trim_comm(std::string_view comm) {
  // Removes any run of trailing newlines and spaces; a comm made only of these becomes empty.
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) {
    comm.remove_suffix(1);
  }
  return comm;
}

// Splits at each NUL byte. A final NUL adds no empty word because the loop stops when nothing is
// left, but two NULs in a row give an empty word. Examples: "a\0b\0" gives {"a","b"}; "a\0\0b"
// gives {"a","","b"}; a head with no final NUL keeps its tail as the last word. The views point
// into `cmdline`, which must outlive them.
std::vector<std::string_view> split_arguments(std::string_view cmdline) {
  std::vector<std::string_view> words;
  while (!cmdline.empty()) {
    const auto end = cmdline.find('\0');
    words.push_back(cmdline.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    cmdline.remove_prefix(end + 1);
  }
  return words;
}

std::string command_line_for_people(const process_facts& facts) {
  // An empty command line is what a kernel thread has, so its comm is shown in brackets instead.
  if (facts.cmdline.empty()) {
    return concat("[", printable(trim_comm(facts.comm)), "]");
  }
  std::string text = printable_command_line(facts.cmdline);
  // The text is returned whole only when it fits the width and every byte was kept (cmdline_length
  // is the full length, cmdline only the kept head). A kept head that fits still gets the byte
  // count appended when it is partial.
  if (text.size() <= COMMAND_LINE_WIDTH && facts.cmdline.size() == facts.cmdline_length) {
    return text;
  }
  // Cut: the head, and how long the whole is, which may be far more than what kxc kept.
  return concat(shortened(std::move(text), COMMAND_LINE_WIDTH), " (",
                std::to_string(facts.cmdline_length), " bytes in all)");
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) {
      text += ", ";
    }
    text += item;
  }
  return text;
}

std::string_view match_code(match_kind m) {
  switch (m) {
    case match_kind::command_line:
      return "command_line";
    case match_kind::comm:
      return "comm";
    // none leaves the switch, and so does any value outside the enum; both reach the "none" below.
    case match_kind::none:
      break;
  }
  return "none";
}

// The error number is copied even when regions are also present. first_start stays empty when the
// list has no region, which callers use to know there is nothing to test-read.
region_summary summarize(const client::region_list& list) {
  region_summary summary;
  summary.error_number = list.error_number;
  summary.count = list.regions.size();
  for (const client::region& r : list.regions) {
    summary.total_bytes += r.size;
  }
  if (!list.regions.empty()) {
    summary.first_start = list.regions.front().start;
  }
  return summary;
}

std::string explain_read_errno(std::uint32_t number) {
  std::string text = describe_errno(number);
  // Only these four numbers get a hint; any other errno is returned as describe_errno gives it.
  if (number == EPERM || number == EACCES) {
    text += "; the helper may not read this process, see 'kxc doctor'";
  } else if (number == ESRCH) {
    text += "; no such process";
  } else if (number == EFAULT) {
    text += "; nothing readable is mapped there";
  }
  return text;
}

std::string explain_list_errno(std::uint32_t number) {
  // A zero number is taken to mean the map could not be decoded as UTF-8, as the message says; it
  // is not a real errno.
  if (number == 0) {
    return "its memory map is not valid UTF-8 (a mapped file has such a name)";
  }
  if (number == ENOENT || number == ESRCH) {
    return concat(describe_errno(number), "; no such process");
  }
  if (number == EACCES || number == EPERM) {
    return concat(describe_errno(number), "; see 'kxc doctor'");
  }
  return describe_errno(number);
}

std::string region_line(const region_summary& s) {
  // An error wins over the counts. The noun is singular only for exactly one region: "1 region,
  // ..." but "0 regions, ...".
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
  // A failed outcome is reported by its error number; a successful one by the byte count the
  // helper actually returned.
  if (!test->outcome.ok()) {
    return concat("failed at ", format_address(test->address), ": ",
                  explain_read_errno(*test->outcome.error_number));
  }
  return concat(std::to_string(test->outcome.count), " bytes at ", format_address(test->address),
                ": ok");
}

// Writes error_number and error on failure, count and total_bytes otherwise; first_start is never
// written.
void json_regions(json_writer& json, const region_summary& s) {
  json.begin_object();
  if (s.error_number) {
    json.key("error_number").number(*s.error_number);
    json.key("error").string(describe_errno(*s.error_number));
  } else {
    json.key("count").number(s.count);
    json.key("total_bytes").number(s.total_bytes);
  }
  json.end_object();
}

// With no test the value is null rather than an object. error_number is always present, and null
// on success, so scripts can test one key.
void json_read_test(json_writer& json, const std::optional<read_test>& test) {
  if (!test) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("address").number(test->address);
  json.key("ok").boolean(test->outcome.ok());
  json.key("bytes_read").number(test->outcome.count);
  if (test->outcome.error_number) {
    json.key("error_number").number(*test->outcome.error_number);
    json.key("error").string(describe_errno(*test->outcome.error_number));
  } else {
    json.key("error_number").null();
  }
  json.end_object();
}

void json_optional_text(json_writer& json, const std::optional<std::string>& text) {
  if (text) {
    json.string(*text);
  } else {
    json.null();
  }
}

// Writes keys only, with no begin_object or end_object, so the caller must have an object open and
// close it afterwards.
void json_process_identity(json_writer& json, const process_facts& facts, const process_facts& self,
                           bool holds_log) {
  json.key("pid").number(facts.pid);
  json.key("state").string(std::string(1, facts.state));
  json.key("state_name").string(state_name(facts.state));
  json.key("matched_by");
  // matched_by is null for an unmatched process rather than the string "none" that match_code
  // would give.
  if (facts.match == match_kind::none) {
    json.null();
  } else {
    json.string(match_code(facts.match));
  }
  json.key("labels").begin_array();
  for (const std::string& code : label_codes(facts, self, holds_log)) {
    json.string(code);
  }
  json.end_array();
  json.key("uid");
  if (facts.status.real_uid) {
    json.number(*facts.status.real_uid);
  } else {
    json.null();
  }
  json.key("comm").string(trim_comm(facts.comm));
  // A command line longer than COMMAND_LINE_HEAD bytes: its head, the last argument cut short.
  json.key("command_line").begin_array();
  for (const std::string_view word : split_arguments(facts.cmdline)) {
    json.string(word);
  }
  json.end_array();
  json.key("command_line_length").number(facts.cmdline_length);
  // True when kxc kept fewer bytes than the whole command line had.
  json.key("command_line_truncated").boolean(facts.cmdline.size() < facts.cmdline_length);
}

std::string reads_line(bool capable) {
  // Yama's setting 3 stops every read of another process, root's and the capability's too.
  base::byte_buffer buffer;
  // An unreadable file, such as a kernel without Yama, falls through to the capability tests. Both
  // "3" and "3\n" are accepted.
  const auto scope = procfs::read_whole_file("/proc/sys/kernel/yama/ptrace_scope", buffer);
  if (scope && (*scope == "3" || *scope == "3\n")) {
    return "of no other process: Yama ptrace_scope 3 forbids that to every program until the "
           "next reboot, whatever the helper holds (see 'kxc doctor')";
  }
  if (!capable) {
    return "of your own processes only, and only where the kernel's ptrace rules allow: the "
           "helper lacks CAP_SYS_PTRACE (see 'kxc doctor')";
  }
  // Root is judged by kxc's own real uid.
  if (::getuid() == 0) {
    return "of any process: the helper holds CAP_SYS_PTRACE and runs as root";
  }
  return "of your own processes, past Yama's ptrace restriction: the helper holds "
         "CAP_SYS_PTRACE (other users' processes stay closed to it)";
}

std::string game_count_line(std::size_t games, std::uint32_t scanned) {
  // With no game the count of processes examined is still shown, so an empty result can be told
  // from an empty scan.
  if (games == 0) {
    return concat("no game process is running (", std::to_string(scanned), " processes examined)");
  }
  return concat(std::to_string(games), games == 1 ? " game process" : " game processes", " among ",
                std::to_string(scanned), " processes examined");
}

// There are two failure paths. When the helper conversation fails, report_conversation_failure
// reports it and its int becomes the result. When the helper answers with an errno, that errno is
// explained on standard error and EXIT_FAILED is returned.
base::result<client::region_list, int> listed_regions(client::helper& h, const invocation& args) {
  auto list = h.list_regions(args.pid, args.include_large);
  if (!list) {
    return report_conversation_failure(h, list.error(), "ListRegions");
  }
  if (list->error_number) {
    print_error(concat("cannot list the regions of process ", std::to_string(args.pid), ": ",
                       explain_list_errno(*list->error_number)));
    return EXIT_FAILED;
  }
  return std::move(*list);
}

std::uint64_t range_reads::count() const {
  // This is ceiling division without adding MAX_READ - 1, which could overflow near the top of the
  // range. Length 0 gives 0 requests; length 2*MAX_READ+1 gives 2 + 1 = 3.
  return length / client::MAX_READ + (length % client::MAX_READ != 0 ? 1 : 0);
}

client::read_request range_reads::request(std::uint64_t index) const {
  // Only the last request can be short. Example: length 2*MAX_READ+1 at index 2 gives offset
  // 2*MAX_READ and a length of 1. `index` must be below count() for length - offset to be
  // positive.
  const std::uint64_t offset = index * client::MAX_READ;
  return {pid, address + offset,
          static_cast<std::uint32_t>(std::min<std::uint64_t>(length - offset, client::MAX_READ))};
}

// first_request_[k] is the running total of requests before region k. Example: regions needing 2,
// 0 and 3 requests give {0, 2, 2} and count_ 5. A zero-size region shares its start with the next
// region.
region_reads::region_reads(std::uint32_t pid, std::span<const client::region> regions)
    : pid_(pid), regions_(regions) {
  first_request_.reserve(regions.size());
  for (const client::region& r : regions) {
    first_request_.push_back(count_);
    count_ += range_reads{pid, r.start, r.size}.count();
    total_bytes_ += r.size;
  }
}

std::size_t region_reads::region_of(std::uint64_t index) const {
  // The last region whose first request is not after `index`.
  const auto after = std::upper_bound(first_request_.begin(), first_request_.end(), index);
  return static_cast<std::size_t>(after - first_request_.begin()) - 1;
}

client::read_request region_reads::request(std::uint64_t index) const {
  const std::size_t k = region_of(index);
  // The index within the region is the global index minus the region's first request.
  return range_reads{pid_, regions_[k].start, regions_[k].size}.request(index - first_request_[k]);
}

std::optional<client::read_request> region_reads::next() {
  // Only next() advances next_; request(index) reads any index without moving it.
  if (next_ == count_) {
    return std::nullopt;
  }
  return request(next_++);
}

}  // namespace kx::kxc
