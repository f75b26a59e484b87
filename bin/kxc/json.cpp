/*
 * Writes compact JSON into one string and shapes the records that several kxc commands share.
 * json_writer keeps a stack with one flag per open object or array. before_value uses that stack
 * to put a comma before every item but the first. after_key_ makes the value that follows a key
 * skip that step, because key() already counted the pair. Callers must pair each begin with its
 * end and give a key before each value inside an object; the record helpers write null where a
 * value is missing.
 */
#include "bin/kxc/json.h"

#include "bin/kxc/explain.h"
#include "procfs/text.h"

namespace kx::kxc {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// none, and any value the switch does not list, give "none".
std::string_view match_code(match_kind m) {
  switch (m) {
    case match_kind::command_line:
      return "command_line";
    case match_kind::comm:
      return "comm";
    case match_kind::none:
      break;
  }
  return "none";
}

}  // namespace

// In [1,true], number(1) finds its flag false, writes no comma and sets the flag. boolean(true)
// then finds it true and writes ','.
void json_writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) {
      out_.push_back(',');
    }
    has_items_.back() = true;
  }
}

json_writer& json_writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

// Pops the flag that begin_object pushed. Closing needs no comma, so before_value is not called.
json_writer& json_writer::end_object() {
  out_.push_back('}');
  has_items_.pop_back();
  return *this;
}

json_writer& json_writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

json_writer& json_writer::end_array() {
  out_.push_back(']');
  has_items_.pop_back();
  return *this;
}

// The name goes through string(), whose before_value places the comma for the whole key and value
// pair. after_key_ then stops the value from placing another.
json_writer& json_writer::key(std::string_view name) {
  string(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

json_writer& json_writer::string(std::string_view text) {
  before_value();
  out_.push_back('"');
  // decode_lenient turns invalid UTF-8 into U+FFFD, as the test expects for a 0xff byte, so the
  // output stays valid UTF-8.
  for (const char c : procfs::decode_lenient(text)) {
    // The range test uses the unsigned byte because char may be signed. Bytes from 0x80 up would
    // otherwise be negative, pass the < 0x20 test and be escaped by mistake.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (u < 0x20) {
          out_ += "\\u00";
          out_.push_back(HEX_DIGITS[u >> 4]);
          out_.push_back(HEX_DIGITS[u & 0xF]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
  return *this;
}

json_writer& json_writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

json_writer& json_writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

json_writer& json_writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// Swapping hands over the text and empties out_, but leaves has_items_ and after_key_ as they
// were. The next value after a take() therefore still gets its comma.
std::string json_writer::take() {
  std::string text;
  text.swap(out_);
  return text;
}

// Copies rather than moves, so out_ is unchanged and finish can be called again.
std::string json_writer::finish() const {
  std::string text = out_;
  text.push_back('\n');
  return text;
}

void json_optional_text(json_writer& json, const std::optional<std::string>& text) {
  if (text) {
    json.string(*text);
  } else {
    json.null();
  }
}

void json_regions(json_writer& json, const region_summary& s) {
  json.begin_object();
  // The object holds either error_number and error, or count and total_bytes, never both.
  if (s.error_number) {
    json.key("error_number").number(*s.error_number);
    json.key("error").string(describe_errno(*s.error_number));
  } else {
    json.key("count").number(s.count);
    json.key("total_bytes").number(s.total_bytes);
  }
  json.end_object();
}

void json_read_test(json_writer& json, const std::optional<read_test>& test) {
  if (!test) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("address").number(test->address);
  // error_number is always present, null when the read succeeded, so consumers see the same keys
  // either way.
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

void json_absence(json_writer& json, const std::optional<absence>& why) {
  if (!why) {
    json.null();
    return;
  }
  json.begin_object();
  json.key("reason").string(absence_code(why->reason));
  json.key("error_number");
  // An error_number of 0 means none and is written as null.
  if (why->error_number != 0) {
    json.number(static_cast<std::uint32_t>(why->error_number));
  } else {
    json.null();
  }
  json.end_object();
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

void json_process_identity(json_writer& json, const process_facts& facts, const process_facts& self,
                           bool holds_log) {
  json.key("pid").number(facts.pid);
  // The one-character state becomes a one-character string.
  json.key("state").string(std::string(1, facts.state));
  json.key("state_name").string(state_name(facts.state));
  json.key("matched_by");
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
  // A real uid that is not known is written as null.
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
  // The flag is derived, not stored: if the head held is shorter than the full length, the line
  // was cut. For example, 300 bytes held of a 500-byte command line gives true.
  json.key("command_line_truncated").boolean(facts.cmdline.size() < facts.cmdline_length);
}

}  // namespace kx::kxc
