#include "bin/kxc/doctor.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx::kxc {
namespace {

using bytes = std::vector<std::uint8_t>;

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

TEST(KxcDoctor, PtraceScopeVerdicts) {
  struct example {
    std::optional<std::string_view> content;
    std::optional<int> scope;
    bool needs_capability;
    bool blocks_everything;
    std::string_view says;
  };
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

}  // namespace
}  // namespace kx::kxc
