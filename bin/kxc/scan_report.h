#pragma once

// How kxc scan shows what it finds: each match as it is found, as a line or an element of a JSON
// array, then a summary of what was searched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bin/kxc/address_operand.h"
#include "bin/kxc/findings.h"
#include "bin/kxc/json.h"
#include "bin/kxc/pattern.h"
#include "bin/kxc/progress_bar.h"
#include "bin/kxc/session.h"
#include "client/kx_client.h"
#include "client/modules.h"

namespace kx::kxc {

// How many matches kxc scan prints unless --max says otherwise.
constexpr std::uint64_t DEFAULT_MAX_MATCHES = 100;

struct scan_args {
  std::uint32_t pid = 0;
  byte_pattern pattern;
  std::uint64_t max_matches = DEFAULT_MAX_MATCHES;
  bool json = false;
  memory_choice memory;  // the listed regions, a module or a range
};

struct region_state {
  client::region region;
  std::uint64_t searched = 0;
  bool stopped = false;  // a piece failed or came back short; later pieces are dropped
  std::optional<std::uint32_t> error_number;
  bool whole() const { return searched == region.size; }
  bool unread() const { return (stopped || error_number) && !whole(); }
};

// What a scan searched and found; the matches themselves are printed as they are found.
struct scan_outcome {
  std::vector<region_state> regions;
  std::uint64_t listed_bytes = 0;
  std::uint64_t match_count = 0;
  std::uint64_t searched = 0;
  bool at_max = false;
  // An error of the process as a whole, after which no read can work.
  std::optional<std::uint32_t> process_error;
  std::optional<client::client_error> conversation_error;  // the helper went away
  std::optional<unlisted_regions> unlisted;
  double seconds = 0;

  std::size_t unread_count() const {
    return static_cast<std::size_t>(std::count_if(
        regions.begin(), regions.end(), [](const region_state& r) { return r.unread(); }));
  }
  const region_state* first_unread() const {
    const auto found = std::find_if(regions.begin(), regions.end(),
                                    [](const region_state& r) { return r.unread(); });
    return found == regions.end() ? nullptr : &*found;
  }
};

// Writes the matches as they are found, as lines or as the elements of a JSON array; on a
// terminal with a progress bar, each line clears the bar first.
class match_printer {
 public:
  // `modules` names the matches that lie in an image; nullptr when there is no map.
  match_printer(const scan_args& args, output& out, progress_bar& progress, bool live,
                const client::module_map* modules)
      : args_(args), out_(out), progress_(progress), live_(live), modules_(modules) {}

  // Starts the JSON object (JSON only).
  void begin();
  void match(std::uint64_t address, const client::region& region,
             std::span<const std::uint8_t> bytes);
  // Ends the array of matches, for the summary's fields to follow (JSON only).
  json_writer& json() {
    json_.end_array();
    return json_;
  }

 private:
  const scan_args& args_;
  output& out_;
  progress_bar& progress_;
  bool live_;
  const client::module_map* modules_;
  json_writer json_;
};

// The fields of the JSON object after the matches, and its end.
void render_json_tail(json_writer& json, const scan_outcome& outcome);

// The line that ends the text output: matches, regions, bytes searched, time and rate, and what
// was not read.
std::string summary_line(const scan_args& args, const scan_outcome& outcome);

}  // namespace kx::kxc
