/*
 * Parses the text of a /proc status file into status_fields: capability masks, user and group ids,
 * per-namespace pids and the NoNewPrivs flag. parse_status goes through the text line by line,
 * splits each line at its first colon and picks a branch by the key. For each field only the first
 * well-formed occurrence is kept, through take_first, take_ids or a seen flag, so a malformed line
 * leaves room for a later one. read_status reads the status file of one pid under a given root and
 * hands the text to parse_status.
 */
#include "procfs/status.h"

#include <charconv>

#include "base/byte_buffer.h"
#include "procfs/proc_path.h"
#include "procfs/read_whole_file.h"
#include "procfs/text.h"

namespace kx::procfs {
namespace {

std::optional<std::uint32_t> parse_decimal(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, and any text that from_chars does not consume fully, give nullopt, so "42a", "-1",
  // "+1" and values above 4294967295 are all rejected.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

template <typename T>
void take_first(std::optional<T>& field, std::optional<T> parsed) {
  if (!field) {
    field = parsed;
  }
}

// "Uid:" or "Gid:": real, effective and saved ids, then the file system id, which is not kept.
void take_ids(std::string_view value, std::optional<std::uint32_t>& real,
              std::optional<std::uint32_t>& effective, std::optional<std::uint32_t>& saved) {
  field_splitter fields(value);
  const auto first = fields.next();
  const auto parsed = first ? parse_decimal(*first) : std::nullopt;
  // The real id alone decides whether a line is taken. Once real is set, later lines are ignored.
  // A malformed first field leaves all three ids unset for a later line. "Uid:\t1000\t1000" gives
  // real and effective 1000 with saved nullopt.
  if (real || !parsed) {
    return;
  }
  real = parsed;
  const auto second = fields.next();
  effective = second ? parse_decimal(*second) : std::nullopt;
  const auto third = fields.next();
  saved = third ? parse_decimal(*third) : std::nullopt;
}

}  // namespace

status_fields parse_status(std::string_view text) {
  status_fields f;
  bool no_new_privileges_seen = false;
  line_splitter lines(text);
  while (const auto line = lines.next()) {
    // Only the first colon splits, so any later colons stay in the value, along with its leading
    // tab.
    const auto colon = line->find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view key = line->substr(0, colon);
    const std::string_view value = line->substr(colon + 1);
    if (key == "CapEff") {
      take_first(f.effective_capabilities, parse_hex_u64(trim_whitespace(value)));
    } else if (key == "CapBnd") {
      take_first(f.bounding_capabilities, parse_hex_u64(trim_whitespace(value)));
    } else if (key == "Uid") {
      take_ids(value, f.real_uid, f.effective_uid, f.saved_uid);
    } else if (key == "Gid") {
      take_ids(value, f.real_gid, f.effective_gid, f.saved_gid);
    } else if (key == "NSpid" && f.namespace_pids.empty()) {
      field_splitter fields(value);
      while (const auto field = fields.next()) {
        if (const auto pid = parse_decimal(*field)) {
          f.namespace_pids.push_back(*pid);
        }
      }
    } else if (key == "NoNewPrivs" && !no_new_privileges_seen) {
      field_splitter fields(value);
      const auto field = fields.next();
      // Only a first field of exactly "0" or "1" counts as seen; anything else leaves the flag
      // false and lets a later NoNewPrivs line decide.
      no_new_privileges_seen = field && (*field == "0" || *field == "1");
      f.no_new_privileges = no_new_privileges_seen && *field == "1";
    }
  }
  return f;
}

base::result<status_fields> read_status(std::string_view proc_root, std::uint32_t pid) {
  // A fresh buffer on each call, so read_status keeps no state from one pid to the next.
  base::byte_buffer buffer;
  const auto text = read_whole_file(proc_path(proc_root, pid, "status").c_str(), buffer);
  if (!text) {
    return text.error();
  }
  return parse_status(*text);
}

}  // namespace kx::procfs
