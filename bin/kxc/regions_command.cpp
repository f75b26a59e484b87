// kxc regions, prefix and log: one request about one process, and its answer.

#include <optional>
#include <string>

#include "bin/kxc/command_support.h"
#include "bin/kxc/commands.h"
#include "bin/kxc/findings.h"

namespace kx::kxc {
namespace {

std::string render_regions_json(const invocation& args, const client::region_list& listed,
                                const region_summary& summary,
                                const std::optional<unlisted_regions>& unlisted) {
  json_writer json;
  json.begin_object();
  json.key("pid").number(args.pid);
  json.key("include_large").boolean(args.include_large);
  json.key("count").number(summary.count);
  json.key("total_bytes").number(summary.total_bytes);
  json.key("regions").begin_array();
  for (const client::region& r : listed.regions) {
    json.begin_object().key("start").number(r.start).key("size").number(r.size).end_object();
  }
  json.end_array();
  json.key("unlisted_regions");
  json_unlisted(json, unlisted);
  json.end_object();
  return json.finish();
}

// Written in pieces: a large game lists tens of thousands of regions.
void render_regions_text(const invocation& args, const client::region_list& listed,
                         const region_summary& summary,
                         const std::optional<unlisted_regions>& unlisted, output& out) {
  std::string text = "START             END               SIZE\n";
  for (const client::region& r : listed.regions) {
    text += concat(format_address(r.start), "    ", format_address(r.start + r.size), "    ",
                   format_size(r.size), "\n");
    if (text.size() > 60'000) {
      out.write(text);
      text.clear();
    }
  }
  text += concat(region_line(summary), " (", std::to_string(summary.total_bytes),
                 " bytes); regions of at most ", args.include_large ? "64" : "16", " MiB",
                 unlisted_note(unlisted), "\n");
  out.write(text);
}

}  // namespace

int run_regions(client::helper& h, const invocation& args, output& out) {
  const auto listed = listed_regions(h, args);
  if (!listed) {
    return listed.error();
  }
  const region_summary summary = summarize(*listed);
  const auto unlisted = find_unlisted_regions(args.pid, args.include_large);
  if (args.json) {
    out.write(render_regions_json(args, *listed, summary, unlisted));
  } else {
    render_regions_text(args, *listed, summary, unlisted, out);
  }
  return summary.count == 0 ? EXIT_FAILED : EXIT_DONE;
}

int run_text_lookup(client::helper& h, const invocation& args, output& out) {
  const bool is_prefix = args.what == command::prefix;
  const auto text = is_prefix ? h.get_wine_prefix(args.pid) : h.find_log_file(args.pid);
  if (!text) {
    return report_conversation_failure(h, text.error(),
                                       is_prefix ? "GetWinePrefix" : "FindLogFile");
  }
  // The helper's answer carries no reason; kxc finds it in /proc with the user's own rights.
  const lookup_kind what = is_prefix ? lookup_kind::prefix : lookup_kind::log;
  std::optional<absence> why;
  if (!*text) {
    why = explain_absence(what, args.pid, own_facts());
  }
  if (args.json) {
    json_writer json;
    json.begin_object();
    json.key("pid").number(args.pid);
    json.key(is_prefix ? "prefix" : "log");
    json_optional_text(json, *text);
    json.key("missing");
    json_absence(json, why);
    json.end_object();
    out.write(json.finish());
  } else if (*text) {
    out.write(concat(printable(**text), "\n"));
  } else {
    print_error(absence_sentence(what, args.pid, *why));
  }
  return *text ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace kx::kxc
