/*
 * Runs kxc prefix and kxc log. parse_text_lookup reads the PID and --json, then run_text_lookup
 * asks the helper for the Wine prefix or the log file of that process. When the helper answers
 * with no text, the reason is worked out from /proc. The result goes out as JSON, as the text on
 * standard output, or as a sentence on standard error.
 */
#include "bin/kxc/text_lookup.h"

#include <optional>
#include <string>

#include "bin/kxc/explain.h"
#include "bin/kxc/format.h"
#include "bin/kxc/json.h"

namespace kx::kxc {
namespace {

// What `kxc prefix` and `kxc log` show.
struct text_lookup_report {
  std::optional<std::string> text;
  std::optional<absence> why;  // when the text is missing
};

std::string render_json(const text_lookup_args& args, lookup_kind what,
                        const text_lookup_report& report) {
  json_writer json;
  json.begin_object();
  json.key("pid").number(args.pid);
  // The key names which lookup ran; "missing" follows in every case, holding whatever json_absence
  // writes for the absence or for none.
  json.key(what == lookup_kind::prefix ? "prefix" : "log");
  json_optional_text(json, report.text);
  json.key("missing");
  json_absence(json, report.why);
  json.end_object();
  return json.finish();
}

}  // namespace

base::result<text_lookup_args, operand_error> parse_text_lookup(const command_line& line) {
  const auto pid = parse_pid_operand(line.operands[0]);
  // A bad PID operand returns its operand_error unchanged.
  if (!pid) {
    return pid.error();
  }
  return text_lookup_args{*pid, line.has("--json")};
}

int run_text_lookup(command_context& c, const text_lookup_args& args, lookup_kind what) {
  client::helper& h = *c.helper;
  const bool is_prefix = what == lookup_kind::prefix;
  auto text = is_prefix ? h.get_wine_prefix(args.pid) : h.find_log_file(args.pid);
  if (!text) {
    // A failed conversation, as opposed to a missing text, is reported under the name of the
    // request and ends the command here.
    return report_conversation_failure(h, text.error(),
                                       is_prefix ? "GetWinePrefix" : "FindLogFile");
  }
  text_lookup_report report{*std::move(text), std::nullopt};
  // The helper's answer carries no reason; kxc finds it in /proc with the user's own rights.
  if (!report.text) {
    report.why = explain_absence(c.proc_root, what, args.pid, own_facts(c.proc_root));
  }
  if (args.json) {
    c.out.write(render_json(args, what, report));
  } else if (report.text) {
    c.out.write(concat(printable(*report.text), "\n"));
  } else {
    print_error(absence_sentence(what, args.pid, *report.why));
  }
  // The status follows the text alone, so --json output for a missing text still exits with
  // EXIT_FAILED.
  return report.text ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace kx::kxc
