// kxc scan: every listed region of a process searched for a byte pattern, through the pipelined
// reads that kxc read and dump use, with the search done on each reply as it arrives.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bin/kxc/command_support.h"
#include "bin/kxc/commands.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/pattern.h"
#include "bin/kxc/progress_bar.h"

namespace kx::kxc {
namespace {

struct region_state {
  client::region region;
  std::uint64_t searched = 0;
  bool stopped = false;  // a piece failed or came back short; later pieces are dropped
  std::optional<std::uint32_t> error_number;
  bool whole() const { return searched == region.size; }
};

// Errors that concern the process, not one region: no later read can work either.
bool is_process_wide(std::uint32_t error_number) {
  return error_number == EPERM || error_number == EACCES || error_number == ESRCH;
}

std::string offset_text(std::uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
  return text;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) {
    text.append(width - text.size(), ' ');
  }
  return text;
}

// Writes the matches as they are found, as lines or as the elements of a JSON array; on a
// terminal with a progress bar, each line clears the bar first.
class match_printer {
 public:
  match_printer(const invocation& args, output& out, progress_bar& progress, bool live)
      : args_(args), out_(out), progress_(progress), live_(live) {}

  void begin() {
    if (!args_.json) {
      return;
    }
    json_.begin_object();
    json_.key("pid").number(args_.pid);
    json_.key("pattern").string(describe_pattern(args_.pattern));
    json_.key("pattern_length").number(args_.pattern.size());
    json_.key("include_large").boolean(args_.include_large);
    json_.key("max").number(args_.max_matches);
    json_.key("matches").begin_array();
  }

  void match(std::uint64_t address, const client::region& region,
             std::span<const std::uint8_t> bytes) {
    if (args_.json) {
      json_.begin_object();
      json_.key("address").number(address);
      json_.key("region_start").number(region.start);
      json_.key("region_size").number(region.size);
      json_.key("offset").number(address - region.start);
      std::string hex = hex_bytes(bytes);
      std::erase(hex, ' ');
      json_.key("bytes").string(hex);
      json_.end_object();
      out_.write(json_.take());
      return;
    }
    std::string line = concat(format_address(address), "  ",
                              padded(concat(format_address(region.start), "-",
                                            format_address(region.start + region.size)),
                                     29),
                              "  ", padded(offset_text(address - region.start), 10));
    if (args_.pattern.has_wildcards()) {
      constexpr std::size_t SHOWN = 16;
      line += concat("  ", hex_bytes(bytes.first(std::min(bytes.size(), SHOWN))),
                     bytes.size() > SHOWN ? " ..." : "");
    }
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    line.push_back('\n');
    if (live_) {
      progress_.clear();
      out_.write(line);
      static_cast<void>(out_.flush());
    } else {
      out_.write(line);
    }
  }

  // Ends the array of matches and adds the summary's fields (JSON only).
  json_writer& json() {
    json_.end_array();
    return json_;
  }

 private:
  const invocation& args_;
  output& out_;
  progress_bar& progress_;
  bool live_;
  json_writer json_;
};

}  // namespace

int run_scan(client::helper& h, const invocation& args, output& out) {
  const auto started = std::chrono::steady_clock::now();
  const auto listed = listed_regions(h, args);
  if (!listed) {
    return listed.error();
  }

  std::vector<region_state> regions;
  for (const client::region& r : listed->regions) {
    regions.push_back({r, 0, false, std::nullopt});
  }
  region_reads reads(args.pid, listed->regions);
  const std::uint64_t total = reads.total_bytes();

  progress_bar progress(::isatty(STDERR_FILENO) == 1, total);
  match_printer printer(args, out, progress, progress.enabled() && ::isatty(STDOUT_FILENO) == 1);
  printer.begin();
  const pattern_matcher matcher(args.pattern);
  stream_search search(matcher);
  std::uint64_t match_count = 0;
  std::uint64_t searched = 0;
  bool at_max = false;
  std::optional<std::uint32_t> process_error;
  std::size_t fed_region = regions.size();  // the region of the last piece searched

  const auto read = h.read_memory_pipelined(
      [&] { return reads.next(); },
      [&](std::size_t index, const client::read_outcome& outcome,
          std::span<const std::uint8_t> bytes) {
        const client::read_request request = reads.request(index);
        const std::size_t k = reads.region_of(index);
        region_state& rs = regions[k];
        progress.advance(request.length);
        if (rs.stopped) {
          return true;
        }
        if (!outcome.ok()) {
          rs.error_number = outcome.error_number;
          rs.stopped = true;
          if (is_process_wide(*outcome.error_number)) {
            process_error = outcome.error_number;
            return false;
          }
          return true;
        }
        // A piece that starts where the last one ended continues its stream, also across two
        // adjacent regions; anything else starts afresh.
        if (request.address != search.next_address() || fed_region == regions.size()) {
          search.restart(request.address);
        }
        const std::size_t previous = fed_region;
        fed_region = k;
        const bool go_on =
            search.feed(bytes, [&](std::uint64_t address, std::span<const std::uint8_t> matched) {
              // A match that began in the bytes kept from the piece before lies in that
              // piece's region.
              const std::size_t in =
                  address < rs.region.start && previous < regions.size() ? previous : k;
              printer.match(address, regions[in].region, matched);
              ++match_count;
              at_max = match_count >= args.max_matches;
              return !at_max;
            });
        rs.searched += outcome.count;
        searched += outcome.count;
        if (outcome.count < request.length) {
          rs.stopped = true;  // the rest of the region is not readable
        }
        return go_on;
      },
      PIPELINE_WINDOW);
  progress.finish();
  if (!read) {
    return report_conversation_failure(h, read.error(), "ReadMemory");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::size_t unread = 0;
  const region_state* first_unread = nullptr;
  for (const region_state& rs : regions) {
    if ((rs.stopped || rs.error_number) && !rs.whole()) {
      ++unread;
      first_unread = first_unread != nullptr ? first_unread : &rs;
    }
  }
  const auto unlisted = find_unlisted_regions(args.pid, args.include_large);

  if (args.json) {
    json_writer& json = printer.json();
    json.key("match_count").number(match_count);
    json.key("stopped_at_max").boolean(at_max);
    json.key("regions").number(regions.size());
    json.key("bytes_listed").number(total);
    json.key("bytes_searched").number(searched);
    json.key("unread_regions").begin_array();
    for (const region_state& rs : regions) {
      if (!(rs.stopped || rs.error_number) || rs.whole()) {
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
    json_unlisted(json, unlisted);
    json.end_object();
    out.write(json.finish());
  }
  if (process_error) {
    print_error(concat("cannot read process ", std::to_string(args.pid), ": ",
                       explain_read_errno(*process_error)));
    return EXIT_FAILED;
  }
  if (!args.json) {
    const std::string where =
        concat(std::to_string(regions.size()), regions.size() == 1 ? " region (" : " regions (",
               format_size(total), ") of process ", std::to_string(args.pid));
    std::string summary;
    if (at_max) {
      summary = concat("stopped at ", std::to_string(match_count),
                       match_count == 1 ? " match" : " matches", " (--max N for more), after ",
                       format_size(searched), " of ", where);
    } else {
      summary = concat(match_count == 0 ? std::string("no match")
                                        : concat(std::to_string(match_count),
                                                 match_count == 1 ? " match" : " matches"),
                       " in ", where);
    }
    char seconds_text[32];
    std::snprintf(seconds_text, sizeof seconds_text, "%.2f s", seconds);
    summary += concat(" in ", seconds_text, ", ", format_rate(searched, seconds));
    if (unread > 0) {
      summary += concat("; ", std::to_string(unread), unread == 1 ? " region was" : " regions were",
                        " not read whole (", format_address(first_unread->region.start), ": ",
                        first_unread->error_number ? describe_errno(*first_unread->error_number)
                                                   : std::string("short read"),
                        unread > 1 ? ", ..." : "", ")");
    }
    summary += unlisted_note(unlisted);
    out.write(concat(summary, "\n"));
  }
  if (at_max) {
    return EXIT_DONE;
  }
  return match_count > 0 && unread == 0 ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace kx::kxc
