/*
 * Prints the results of a scan: each match as soon as it is found, then a closing report. In JSON
 * mode the calls go in a fixed order: match_printer::begin opens an object with the scan's
 * arguments and a "matches" array, match adds one element per hit, match_printer::json() closes
 * the array, and render_json_tail adds the outcome fields and closes the object. In text mode
 * begin does nothing, each match becomes one line, and summary_line supplies the last line. The
 * printer only reads the scan_args, module map and progress bar it is given.
 */
#include "bin/kxc/scan_report.h"

#include <algorithm>
#include <cstdio>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"

namespace kx::kxc {
namespace {

// Formats the offset inside a region as "+0x" and lower-case hex, for example 4096 becomes
// "+0x1000". 32 bytes holds the longest 64-bit value, which is 16 digits plus the prefix.
std::string offset_text(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
  return text;
}

// Pads on the right with spaces but never truncates, so text longer than `width` comes back
// unchanged and pushes the later columns to the right.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) {
    text.append(width - text.size(), ' ');
  }
  return text;
}

}  // namespace

// Only JSON output has a header; text output prints nothing before the first match.
void match_printer::begin() {
  if (!args_.json) {
    return;
  }
  json_.begin_object();
  json_.key("pid").number(args_.pid);
  json_.key("pattern").string(describe_pattern(args_.pattern));
  json_.key("pattern_length").number(args_.pattern.size());
  json_.key("include_large").boolean(args_.memory.include_large);
  json_.key("max").number(args_.max_matches);
  json_.key("matches").begin_array();
}

void match_printer::match(std::uint64_t address, const client::region& region,
                          std::span<const std::uint8_t> bytes) {
  // The module-relative name is looked up only when a module map was given, and name_address may
  // still find none for an address outside any image.
  const std::optional<std::string> in_module =
      modules_ != nullptr ? client::name_address(*modules_, address) : std::nullopt;
  if (args_.json) {
    json_.begin_object();
    json_.key("address").number(address);
    json_.key("region_start").number(region.start);
    json_.key("region_size").number(region.size);
    // The offset is the address minus the region's start, for example 0x7f0010 in a region
    // starting at 0x7f0000 gives 16.
    json_.key("offset").number(address - region.start);
    std::string hex = hex_bytes(bytes);
    // hex_bytes separates the bytes with spaces; JSON gets them as one unbroken hex string.
    std::erase(hex, ' ');
    json_.key("bytes").string(hex);
    if (in_module) {  // only for a match in an image, as in kxc regions
      json_.key("module_address").string(*in_module);
    }
    json_.end_object();
    // Each element is handed to the output as soon as it is complete, so matches appear while the
    // scan is still running.
    out_.write(json_.take());
    return;
  }
  // The columns are the address, the region's start-end range padded to 29 characters, and the
  // offset padded to 10.
  std::string line = concat(
      format_address(address), "  ",
      padded(concat(format_address(region.start), "-", format_address(region.start + region.size)),
             29),
      "  ", padded(offset_text(address - region.start), 10));
  // Matched bytes are shown only for patterns with wildcards, and at most 16 of them. A 20-byte
  // match shows its first 16 bytes followed by " ...".
  if (args_.pattern.has_wildcards()) {
    constexpr std::size_t SHOWN = 16;
    line += concat("  ", hex_bytes(bytes.first(std::min(bytes.size(), SHOWN))),
                   bytes.size() > SHOWN ? " ..." : "");
  }
  if (in_module) {
    line += concat("  ", printable(*in_module));
  }
  // This drops the padding that would be left at the end of the line when no bytes or module name
  // follow the padded columns.
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  line.push_back('\n');
  // With a live progress bar, the bar is cleared first and the line is flushed at once, so the
  // line does not mix with the bar. A failed flush is not checked here because the output keeps
  // its first error.
  if (live_) {
    progress_.clear();
    out_.write(line);
    static_cast<void>(out_.flush());
  } else {
    out_.write(line);
  }
}

// The fields of the JSON object after the matches.
void render_json_tail(json_writer& json, const scan_outcome& outcome) {
  // This expects the matches array to be already closed through match_printer::json().
  json.key("match_count").number(outcome.match_count);
  json.key("stopped_at_max").boolean(outcome.at_max);
  json.key("regions").number(outcome.regions.size());
  json.key("bytes_listed").number(outcome.listed_bytes);
  json.key("bytes_searched").number(outcome.searched);
  json.key("unread_regions").begin_array();
  // Only regions that stopped or failed before being read whole are listed. bytes_read shows how
  // far the read got, and error_number is null when a piece came back short without an errno.
  for (const region_state& rs : outcome.regions) {
    if (!rs.unread()) {
      continue;
    }
    json.begin_object();
    json.key("start").number(rs.region.start);
    json.key("size").number(rs.region.size);
    json.key("bytes_read").number(rs.searched);
    json.key("error_number");
    if (rs.error_number) {
      json.number(*rs.error_number);
    } else {
      json.null();
    }
    json.end_object();
  }
  json.end_array();
  json.key("unlisted_regions");
  json_unlisted(json, outcome.unlisted);
  json.end_object();
}

// Builds the text summary from the outcome's counts. For example, 3 matches in 1 region of pid 42
// gives "3 matches in 1 region (…) of process 42 in …".
std::string summary_line(const scan_args& args, const scan_outcome& outcome) {
  const std::size_t count = outcome.regions.size();
  const std::uint64_t matches = outcome.match_count;
  const std::string where =
      concat(std::to_string(count), count == 1 ? " region (" : " regions (",
             format_size(outcome.listed_bytes), ") of process ", std::to_string(args.pid));
  std::string summary;
  // A scan that stopped at --max also states how many bytes it had searched out of the listed
  // total. Otherwise zero matches is worded as "no match".
  if (outcome.at_max) {
    summary = concat("stopped at ", std::to_string(matches), matches == 1 ? " match" : " matches",
                     " (--max N for more), after ", format_size(outcome.searched), " of ", where);
  } else {
    summary =
        concat(matches == 0 ? std::string("no match")
                            : concat(std::to_string(matches), matches == 1 ? " match" : " matches"),
               " in ", where);
  }
  summary += concat(" in ", format_seconds(outcome.seconds), ", ",
                    format_rate(outcome.searched, outcome.seconds));
  const std::size_t unread = outcome.unread_count();
  // Only the first unread region is named, with its errno or "short read"; a ", ..." marks that
  // there are more.
  if (unread > 0) {
    // first_unread cannot be null here, because unread is greater than zero.
    const region_state& first = *outcome.first_unread();
    summary +=
        concat("; ", std::to_string(unread), unread == 1 ? " region was" : " regions were",
               " not read whole (", format_address(first.region.start), ": ",
               first.error_number ? describe_errno(*first.error_number) : std::string("short read"),
               unread > 1 ? ", ..." : "", ")");
  }
  summary += unlisted_note(outcome.unlisted);
  return concat(summary, "\n");
}

}  // namespace kx::kxc
