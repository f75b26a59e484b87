/*
 * Table tests for the judgments kxc doctor builds on: parsing a file capability attribute, reading
 * Yama's ptrace_scope, whether mode bits let a user execute the helper, the causes given for a
 * refused read, and the helper's own capability finding. Each test walks a table of examples under
 * SCOPED_TRACE, so a failure names its row. Most rows match substrings of the produced text, so
 * the wording can change around each checked phrase. Later tests build their verdicts with
 * judge_ptrace_scope, so they depend on the behaviour the second test pins down.
 */
#include "bin/kxc/doctor.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::kxc {
namespace {

using bytes = std::vector<std::uint8_t>;

// A row whose permitted is nullopt must be rejected, and its effective flag is then not checked.
TEST(KxcDoctor, FileCapabilityRevisions) {
  struct example {
    std::string_view name;
    bytes attribute;
    std::optional<std::uint64_t> permitted;
    bool effective;
  };
  const example examples[] = {
      // setcap cap_sys_ptrace+ep: revision 2, effective flag, bit 19 permitted.
      {"revision 2, +ep",
       {0x01, 0, 0, 0x02, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0x80000,
       true},
      {"revision 2, +p",
       {0x00, 0, 0, 0x02, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       0x80000,
       false},
      // The upper word holds capabilities 32 and up.
      {"revision 2, high bit",
       {0x01, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       std::uint64_t{1} << 40,
       true},
      {"revision 3 with a root uid",
       {0x01, 0, 0, 0x03, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03, 0, 0},
       0x80000,
       true},
      {"revision 1", {0x01, 0, 0, 0x01, 0, 0, 0x08, 0, 0, 0, 0, 0}, 0x80000, true},
      {"revision 2, wrong size",
       {0x01, 0, 0, 0x02, 0, 0, 0x08, 0, 0, 0, 0, 0},
       std::nullopt,
       false},
      {"unknown revision", {0x01, 0, 0, 0x04, 0, 0, 0x08, 0, 0, 0, 0, 0}, std::nullopt, false},
      {"too short", {0x01, 0, 0}, std::nullopt, false},
  };
  // ASSERT stops a row whose acceptance is wrong before its fields are read; every accepted row
  // expects an empty inheritable set.
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    const auto caps = parse_file_capability(e.attribute);
    ASSERT_EQ(caps.has_value(), e.permitted.has_value());
    if (caps) {
      EXPECT_EQ(caps->permitted, *e.permitted);
      EXPECT_EQ(caps->effective, e.effective);
      EXPECT_EQ(caps->inheritable, 0U);
    }
  }
}

// content nullopt stands for a missing ptrace_scope file, meaning Yama is not active; says must
// appear somewhere in the explanation.
TEST(KxcDoctor, PtraceScopeVerdicts) {
  struct example {
    std::optional<std::string_view> content;
    std::optional<int> scope;
    bool needs_capability;
    bool blocks_everything;
    std::string_view says;
  };
  // Scope 0 needs nothing, 1 and 2 need the capability, and 3 blocks everyone. The trailing
  // newline is optional, as "2" shows. Unparsable or empty content gives no scope and neither
  // flag.
  const example examples[] = {
      {std::nullopt, std::nullopt, false, false, "Yama is not active"},
      {"0\n", 0, false, false, "classic"},
      {"1\n", 1, true, false, "only its own children"},
      {"2", 2, true, false, "admin only"},
      {"3\n", 3, true, true, "until the next reboot"},
      {"x\n", std::nullopt, false, false, "cannot judge"},
      {"", std::nullopt, false, false, "cannot judge"},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.content.value_or("(no file)"));
    const ptrace_scope_verdict v = judge_ptrace_scope(e.content);
    EXPECT_EQ(v.scope, e.scope);
    EXPECT_EQ(v.needs_capability, e.needs_capability);
    EXPECT_EQ(v.blocks_everything, e.blocks_everything);
    EXPECT_NE(v.explanation.find(e.says), std::string::npos) << v.explanation;
  }
}

// An empty problem means judge_execution must find nothing wrong; fix is matched as a substring of
// the verdict's fix.
TEST(KxcDoctor, WhoMayExecuteTheHelper) {
  struct example {
    std::string_view name;
    unsigned mode;
    uid_t uid;
    bool holds_group;
    bool listed_in_group;
    std::string_view problem;  // empty: the mode bits let the user run it
    std::string_view fix;
  };
  // Root is still refused by mode 0644, but with mode 0700 it may run the file, as the rows for
  // uid 0 show.
  const example examples[] = {
      // Without any execute bit no group can help, not even root's.
      {"0644 for a user", 0644, 1000, false, false, "nobody may execute it (mode 0644)",
       "sudo chmod 0750 /usr/bin/kx_linux_compat  (then the members of group kxread"},
      {"0644 for root", 0644, 0, true, false, "nobody may execute it", "sudo chmod 0750"},
      {"0755", 0755, 1000, false, false, "", ""},
      {"0750 in the group", 0750, 1000, true, true, "", ""},
      {"0750 outside the group", 0750, 1000, false, false,
       "only the members of group kxread (gid 1001) may execute it (mode 0750), and you are not "
       "one",
       "sudo usermod -aG kxread alice, then log out and in again"},
      {"0750 joined since login", 0750, 1000, false, true, "after this session began",
       "log out and in again (or run 'newgrp kxread')"},
      {"0700", 0700, 1000, false, false, "only its owner may execute it (mode 0700)",
       "sudo chown root:GROUP"},
      {"0700 for root", 0700, 0, false, false, "", ""},
      {"0741 in the group", 0741, 1000, true, true, "its group kxread (gid 1001), which you are in",
       "sudo chmod g+x"},
      {"0611 as its owner", 0611, 1000, false, false, "you own it", "chmod u+x"},
  };
  // The owner comes from the row's name: names ending in "owner" make uid 1000 the owner, and all
  // others make root the owner. The group is always gid 1001.
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    execution_facts facts;
    facts.mode = e.mode;
    facts.owner = std::string_view(e.name).ends_with("owner") ? 1000 : 0;
    facts.group = 1001;
    facts.uid = e.uid;
    facts.holds_group = e.holds_group;
    facts.listed_in_group = e.listed_in_group;
    facts.group_text = "kxread (gid 1001)";
    facts.group_name = "kxread";
    facts.user_name = "alice";
    const auto verdict = judge_execution(facts, "/usr/bin/kx_linux_compat");
    ASSERT_EQ(verdict.has_value(), !e.problem.empty());
    if (verdict) {
      EXPECT_NE(verdict->problem.find(e.problem), std::string::npos) << verdict->problem;
      EXPECT_NE(verdict->fix.find(e.fix), std::string::npos) << verdict->fix;
      // Suggesting usermod must match the expectation both ways, so rows that expect another fix
      // also check that usermod is absent.
      EXPECT_EQ(verdict->fix.find("usermod") != std::string::npos,
                std::string_view(e.fix).find("usermod") != std::string_view::npos)
          << verdict->fix;
    }
  }
}

// Each row gives substrings that must appear in order among the causes, and whether a setcap fix
// may appear at all.
TEST(KxcDoctor, RefusalsAreExplainedUnderTheKernelsRules) {
  const ptrace_scope_verdict no_yama = judge_ptrace_scope(std::nullopt);
  const ptrace_scope_verdict yama_1 = judge_ptrace_scope("1\n");
  const advice no_new_privs{"kxc runs with no_new_privs set", "run kxc outside that sandbox"};
  struct example {
    std::string_view name;
    refusal_facts facts;
    std::vector<std::string_view> says;  // in the causes, in order
    bool advises_setcap;
  };
  // Every row shares the same process user and group labels; root is left at its default, false.
  const auto facts = [&](bool capable, const ptrace_scope_verdict& scope,
                         access_obstacles obstacles, bool file_has_capability,
                         std::optional<advice> blocked) {
    refusal_facts f;
    f.capable = capable;
    f.scope = scope;
    f.obstacles = obstacles;
    f.process_user = "bob (uid 1001)";
    f.process_group = "games (gid 60)";
    f.file_has_capability = file_has_capability;
    f.capability_blocked = std::move(blocked);
    return f;
  };
  const example examples[] = {
      {"Yama alone: the capability helps",
       facts(false, yama_1, {}, false, std::nullopt),
       {"Yama ptrace_scope 1 lets a program without CAP_SYS_PTRACE read only its own children"},
       true},
      // Scope 2 refuses children too.
      {"Yama 2: the capability helps",
       facts(false, judge_ptrace_scope("2"), {}, false, std::nullopt),
       {"Yama ptrace_scope 2 lets no program without CAP_SYS_PTRACE read another process, not "
        "even its own child"},
       true},
      {"Yama 3 without the capability: only a reboot helps",
       facts(false, judge_ptrace_scope("3"), {}, false, std::nullopt),
       {"forbids it to everyone, root included, until the next reboot | fix: reboot"},
       false},
      // The file has it, but no_new_privs makes the kernel ignore it: setcap would change nothing.
      {"Yama, and the capability ignored",
       facts(false, yama_1, {}, true, no_new_privs),
       {"Yama ptrace_scope 1",
        "carries cap_sys_ptrace+ep, but the kernel ignores it here: kxc "
        "runs with no_new_privs set"},
       false},
      {"Yama, no capability, no_new_privs",
       facts(false, yama_1, {}, false, no_new_privs),
       {"Yama ptrace_scope 1", "a file capability would not help here"},
       false},
      {"another user",
       facts(true, yama_1, {true, false, false}, true, std::nullopt),
       {"it runs as another user, bob (uid 1001)", "lifts only Yama's restriction"},
       false},
      {"another group",
       facts(false, no_yama, {false, true, false}, false, std::nullopt),
       {"its group ids are not all yours (it runs as games (gid 60))"},
       false},
      // Undumpable: only root may read it, under Yama 1 as without it.
      {"not dumpable",
       facts(false, yama_1, {false, false, true}, false, std::nullopt),
       {"it is not dumpable"},
       false},
      {"nothing known",
       facts(true, yama_1, {}, true, std::nullopt),
       {"unknown: the helper holds CAP_SYS_PTRACE"},
       false},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.name);
    const std::vector<advice> causes = judge_refusal(e.facts, "/usr/bin/kx_linux_compat");
    std::string all;
    for (const advice& a : causes) {
      all += a.problem + " | fix: " + a.fix + "\n";
    }
    // Each part is searched from where the previous one was found, not after it, so the parts must
    // appear in that order but may begin at the same place.
    std::size_t at = 0;
    for (const std::string_view part : e.says) {
      const auto found = all.find(part, at);
      ASSERT_NE(found, std::string::npos) << part << "\n" << all;
      at = found;
    }
    // setcap may be advised only where the capability alone would lift the refusal: Yama 1 or 2,
    // with nothing else in the way.
    EXPECT_EQ(all.find("setcap") != std::string::npos, e.advises_setcap) << all;
  }
  // At Yama 3 with another user too, the reboot is the only cause given, because no other fix
  // would matter before it.
  refusal_facts yama_3;
  yama_3.scope = judge_ptrace_scope("3");
  yama_3.obstacles.other_user = true;
  const auto causes = judge_refusal(yama_3, "/h");
  ASSERT_EQ(causes.size(), 1U);
  EXPECT_NE(causes[0].problem.find("until the next reboot"), std::string::npos);
}

// The helper's finding at each Yama setting, for each way it may hold CAP_SYS_PTRACE.
TEST(KxcDoctor, TheHelpersCapabilityAtEveryYamaScope) {
  using level = finding_level;
  // Bit 19, CAP_SYS_PTRACE's number under Linux.
  constexpr std::uint64_t PTRACE = 0x80000;
  const capability_sets none{0, 0};
  const capability_sets restricted{0, PTRACE};           // permitted only, as it waits
  const capability_sets kept_effective{PTRACE, PTRACE};  // the restricted mode switched off
  const capability_sets root_sets{0x1ffffffffff, 0x1ffffffffff};
  struct example {
    std::optional<std::string_view> scope;  // the file's content; nullopt: no Yama
    bool capable;
    bool root;
    capability_sets sets;
    level expected;
    std::string_view says;
    bool advises_setcap;
  };
  // Without the capability, no Yama or scope 0 is ok, scopes 1 and 2 warn with setcap advice (not
  // for root), and 3 is only information. Restricted sets are ok except at 3. Keeping the
  // capability effective fails whatever Hello claims. Root is ok except at 3.
  const example examples[] = {
      // A helper without the capability: Yama decides whether it needs one.
      {std::nullopt, false, false, none, level::ok, "needs none here", false},
      {"0", false, false, none, level::ok, "needs none here", false},
      {"1", false, false, none, level::warn, "read only its own children", true},
      {"2", false, false, none, level::warn, "not even its own child", true},
      // Nothing but a reboot helps at 3: the capability would not.
      {"3", false, false, none, level::info, "would not help here: Yama ptrace_scope 3 lets no",
       false},
      {"1", false, true, none, level::warn, "read only its own children", false},
      // The restricted mode: permitted, raised for each read.
      {"0", true, false, restricted, level::ok,
       "holds CAP_SYS_PTRACE in its permitted set and raises it only for each read (effective "
       "0000000000000000, permitted 0000000000080000): Yama's ptrace restriction does not stop it",
       false},
      {"2", true, false, restricted, level::ok, "in its permitted set", false},
      {"3", true, false, restricted, level::warn,
       "in its permitted set and raises it only for each read (effective 0000000000000000, "
       "permitted 0000000000080000), but Yama ptrace_scope 3 lets no program read",
       false},
      {"1", true, false, kept_effective, level::fail, "keeps CAP_SYS_PTRACE in its effective set",
       false},
      // A Hello that denies it does not make the effective capability harmless.
      {"1", false, false, kept_effective, level::fail, "keeps CAP_SYS_PTRACE in its effective set",
       false},
      {"1", true, true, root_sets, level::ok, "runs as root: it may read any process", false},
      {"3", true, true, root_sets, level::warn, "runs as root, but Yama ptrace_scope 3", false},
  };
  for (const example& e : examples) {
    // For example "1, capable, root", so a failing row can be found among rows with the same
    // scope.
    SCOPED_TRACE(std::string(e.scope.value_or("none")) + (e.capable ? ", capable" : "") +
                 (e.root ? ", root" : ""));
    capability_facts facts;
    facts.capable = e.capable;
    facts.root = e.root;
    facts.sets = e.sets;
    // file_has_capability and capability_blocked keep their defaults, so no row here involves the
    // helper's file.
    facts.scope = judge_ptrace_scope(e.scope);
    const capability_finding f = judge_helper_capability(facts, "/usr/bin/kx_linux_compat");
    EXPECT_EQ(f.level, e.expected) << f.text;
    EXPECT_NE(f.text.find(e.says), std::string::npos) << f.text;
    // setcap advice is judged by the exact phrase in the fix, and must be absent where not
    // expected.
    EXPECT_EQ(f.fix.find("setcap cap_sys_ptrace+ep") != std::string::npos, e.advises_setcap)
        << f.fix;
  }
}

}  // namespace
}  // namespace kx::kxc
