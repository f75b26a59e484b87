#pragma once

// How kxc writes JSON: a writer of compact values, and the shapes of the records that several
// commands print.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/findings.h"
#include "bin/kxc/process_labels.h"
#include "bin/kxc/summaries.h"

namespace kx::kxc {

// Builds one compact JSON value. The caller nests calls correctly; texts are escaped and any
// invalid UTF-8 in them becomes U+FFFD, so the result is always valid JSON.
class json_writer {
 public:
  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array();
  json_writer& end_array();
  json_writer& key(std::string_view name);
  json_writer& string(std::string_view text);
  json_writer& number(std::uint64_t value);
  json_writer& boolean(bool value);
  json_writer& null();

  // The text so far, ended by a line break.
  std::string finish() const;
  // The text written since the last take(), for output that streams a long value; the nesting
  // carries on.
  std::string take();

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // one entry per open object or array
  bool after_key_ = false;
};

// The records that several commands print.
void json_optional_text(json_writer& json, const std::optional<std::string>& text);
void json_regions(json_writer& json, const region_summary& s);
void json_read_test(json_writer& json, const std::optional<read_test>& test);
// The fields that name a process: pid, state, match, labels, uid, comm and command line.
void json_process_identity(json_writer& json, const process_facts& facts, const process_facts& self,
                           bool holds_log);
// null when the text was found, else why not: {"reason":"not_permitted","error_number":13}.
void json_absence(json_writer& json, const std::optional<absence>& why);
// {"larger_count":..,"larger_bytes":..,"too_large_count":..,"too_large_bytes":..} or null.
void json_unlisted(json_writer& json, const std::optional<unlisted_regions>& unlisted);

}  // namespace kx::kxc
