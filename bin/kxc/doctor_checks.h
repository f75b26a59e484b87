#pragma once

// The checks of kxc doctor. Each gathers what it finds into a report, with a fix where one is
// known; the report is printed when the checks are done.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/kxc/doctor.h"
#include "bin/kxc/format.h"
#include "bin/kxc/process_labels.h"
#include "bin/kxc/session.h"
#include "client/kx_client.h"

namespace kx::kxc {

// One line of the report: a heading, a finding, or the fix of the finding before it.
struct finding {
  enum class kind { heading, ok, info, warn, fail, fix, conclusion };
  kind what = kind::info;
  std::string text;
};

// The findings in order, grouped under headings; failures are counted for the exit status.
class report {
 public:
  void heading(std::string_view text) { add(finding::kind::heading, text); }
  void ok(std::string_view text) { add(finding::kind::ok, text); }
  void info(std::string_view text) { add(finding::kind::info, text); }
  void warn(std::string_view text) { add(finding::kind::warn, text); }
  void fail(std::string_view text) {
    ++failures_;
    add(finding::kind::fail, text);
  }
  void fix(std::string_view text) { add(finding::kind::fix, text); }
  // A finding judged elsewhere, and its fix if it has one.
  void judged(const capability_finding& found) {
    const finding::kind kinds[] = {finding::kind::ok, finding::kind::info, finding::kind::warn,
                                   finding::kind::fail};
    if (found.level == finding_level::fail) {
      ++failures_;
    }
    add(kinds[static_cast<std::size_t>(found.level)], found.text);
    if (!found.fix.empty()) {
      fix(found.fix);
    }
  }
  void causes(const std::vector<advice>& found) {
    for (const advice& a : found) {
      info(concat("cause: ", a.problem));
      if (!a.fix.empty()) {
        fix(a.fix);
      }
    }
  }
  // Ends a report whose checks all ran with how many problems they found.
  void conclude() { add(finding::kind::conclusion, ""); }
  int failures() const { return failures_; }
  const std::vector<finding>& findings() const { return findings_; }

 private:
  void add(finding::kind what, std::string_view text) {
    findings_.push_back({what, std::string(text)});
  }

  std::vector<finding> findings_;
  int failures_ = 0;
};

// The report as kxc doctor prints it.
std::string render_text(const report& r);

struct helper_file_facts {
  bool exists = false;
  bool has_ptrace = false;  // carries cap_sys_ptrace+ep
  // Why the kernel would not give the helper a file capability in this session.
  std::optional<advice> capability_blocked;
};

// The checks of this session, of the helper's file and of the kernel.
void check_session(report& r, const status_fields& self);
helper_file_facts check_helper_file(report& r, const helper_location& location,
                                    const status_fields& self_status);
ptrace_scope_verdict check_kernel(report& r, std::string_view proc_root);

// What every process check needs to know.
struct check_context {
  client::helper& helper;
  process_facts self;
  ptrace_scope_verdict scope;
  helper_file_facts file;
  std::string helper_path;
  std::string_view proc_root;
  bool conversation_failed = false;
};

// The test read of one process, and why it or the lookups of its prefix and log fail.
void check_process(report& r, check_context& c, std::uint32_t pid, bool asked);
// check_process for each game process the helper finds.
void check_games(report& r, check_context& c);

}  // namespace kx::kxc
