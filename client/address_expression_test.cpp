/*
 * Tests the parsing and resolving of address expressions against a fake process built in SetUp:
 * four PE headers in fake memory, a pointer chain, some odd words, and a module map built from a
 * maps listing. The fixture tests resolve texts through resolve_text; two more call resolve
 * directly for a million-term sum and for a reader whose conversation fails. The Syntax tests
 * parse text only and need no process.
 */
#include "client/address_expression.h"

#include <gtest/gtest.h>

#include "client/test_images.h"

namespace kx::client {
namespace {

using testing::fake_memory;
using testing::make_header;

// A 64-bit game with a 32-bit plugin, two ntdll.dll (as in a process that runs both), and a
// pointer chain: [game.exe+0x2F10] -> 0x1C0001230, [0x1C0001230+0x18] -> 0x1C0005000.
class AddressExpression : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_.put(0x140000000, make_header(PE_MACHINE_AMD64, 8, 0x10000, {}));
    memory_.put(0x400000, make_header(PE_MACHINE_I386, 4, 0x2000, {}));
    memory_.put(0x170000000, make_header(PE_MACHINE_AMD64, 8, 0x1000, {}));
    memory_.put(0x7BC00000, make_header(PE_MACHINE_I386, 4, 0x1000, {}));
    memory_.put_u64(0x140002F10, 0x1C0001230);
    // 0x1D0000000 has nothing stored in the fake memory, so reading at 0x1D0000018 fails with
    // EFAULT in a failure case below.
    memory_.put_u64(0x140002F18, 0x1D0000000);  // nothing there
    memory_.put_u64(0x140002F20, 0);
    memory_.put_u64(0x1C0001248, 0x1C0005000);
    memory_.put_u32(0x400010, 0x00501000);
    // Only 4 bytes exist at 0x1C0009000, so an 8-byte pointer read there is partial and reports
    // "only 4 bytes are readable".
    memory_.put_u32(0x1C0009000, 0x1234);  // 4 readable bytes only
    // The file names in this listing are what module names match: "Old Plugin.DLL" is matched by
    // "old plugin" and "old plugin.dll", ignoring case.
    auto map = build_module_map(
        "400000-401000 r--p 00000000 08:01 1  /g/Old Plugin.DLL\n"
        "7bc00000-7bc01000 r--p 00000000 08:01 2  /w/i386-windows/ntdll.dll\n"
        "140000000-140001000 r--p 00000000 08:01 3  /g/game.exe\n"
        "170000000-170001000 r--p 00000000 08:01 4  /w/x86_64-windows/ntdll.dll\n",
        memory_.reader());
    ASSERT_TRUE(map);
    // Both ntdll.dll lines become modules, which makes "ntdll" ambiguous in a later case.
    ASSERT_EQ(map->modules.size(), 4U);
    map_ = std::move(*map);
  }

  // A text that fails to parse fails the test and returns a default resolve_error, so it can never
  // pass as a resolution.
  base::result<resolution, resolve_error> resolve_text(std::string_view text) {
    auto parsed = address_expression::parse(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
    if (!parsed) {
      return resolve_error{};
    }
    return resolve(*parsed, map_, memory_.reader());
  }

  fake_memory memory_;
  module_map map_;
};

TEST_F(AddressExpression, ResolvesNumbersModulesAndChains) {
  struct test_case {
    const char* text;
    std::uint64_t address;
  };
  // Worked chain: game.exe+0x2F10 is 0x140002F10, which holds 0x1C0001230; +0x18 gives
  // 0x1C0001248, which holds 0x1C0005000; +0x40 gives 0x1C0005040. u32[] keeps the low 4 bytes,
  // 0xC0001230. [0x400010] lies in the 32-bit plugin, so it reads a 4-byte pointer, 0x00501000.
  const test_case cases[] = {
      {"7ff6a1230000", 0x7ff6a1230000},
      {"0x10", 0x10},
      {"0XfF", 0xFF},
      {"game.exe+0x16A", 0x14000016A},
      {"GAME+16a", 0x14000016A},
      {"  game.exe +\t0x16a  ", 0x14000016A},
      {"game.exe+0x20-0x10", 0x140000010},
      {"\"old plugin\"+1", 0x400001},
      {"[[game.exe+0x2F10]+0x18]+0x40", 0x1C0005040},
      {"u64[u64[game.exe+0x2F10]+0x18]", 0x1C0005000},
      // Pointer widths: the module named inside, else the one holding the address, else the
      // executable's.
      {"[\"old plugin.dll\"+0x10]", 0x501000},
      {"[0x400010]", 0x501000},
      {"[0x1C0001248]", 0x1C0005000},
      {"u32[game.exe+0x2F10]", 0xC0001230},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto resolved = resolve_text(c.text);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->address, c.address);
  }
}

TEST_F(AddressExpression, KeepsEachPointerItRead) {
  const auto resolved = resolve_text("[[game.exe+0x2F10]+0x18]+0x40");
  ASSERT_TRUE(resolved);
  // Steps follow reading order: the inner bracket's read comes first, at 0x140002F10 with the
  // executable's 8-byte width.
  ASSERT_EQ(resolved->steps.size(), 2U);
  EXPECT_EQ(resolved->steps[0].address, 0x140002F10U);
  EXPECT_EQ(resolved->steps[0].width, 8U);
  EXPECT_EQ(resolved->steps[0].value, 0x1C0001230U);
  EXPECT_EQ(resolved->steps[1].address, 0x1C0001248U);
  EXPECT_EQ(resolved->steps[1].value, 0x1C0005000U);
}

TEST_F(AddressExpression, SaysWhichStepFailedAndWhy) {
  using kind = resolve_error::kind;
  struct test_case {
    const char* text;
    kind what;
    unsigned step;
    std::uint64_t address;
    std::size_t position;
    const char* message;
  };
  // Positions point at the failing term: 10 is where "nothere" starts after the '[' at 9, 1 is the
  // inner '[' of the null chain, and 18 is the '+' or '-' whose arithmetic overflowed. Control
  // characters in a name print as '?'.
  const test_case cases[] = {
      {"nothere.dll+1", kind::module_not_mapped, 0, 0, 0,
       "module 'nothere.dll' is not mapped in the process"},
      {"\"no\nt\x1bhere\"+1", kind::module_not_mapped, 0, 0, 0,
       "module 'no?t?here' is not mapped in the process"},  // one line, whatever the name holds
      {"game.exe+[nothere+8]", kind::module_not_mapped, 0, 0, 10,
       "module 'nothere' is not mapped in the process"},
      {"ntdll+1", kind::module_ambiguous, 0, 0, 0,
       "'ntdll' names 2 modules: ntdll.dll at 0x7bc00000, ntdll.dll at 0x170000000"},
      {"[[game.exe+0x2F18]+0x18]", kind::pointer_unreadable, 2, 0x1D0000018, 0,
       "step 2: cannot read the 8-byte pointer at 0x1d0000018: EFAULT (Bad address)"},
      {"[[game.exe+0x2F20]+8]", kind::null_pointer, 1, 0x140002F20, 1,
       "step 1: the 8-byte pointer at 0x140002f20 is 0"},
      {"[0x1C0009000]", kind::pointer_unreadable, 1, 0x1C0009000, 0,
       "step 1: cannot read the 8-byte pointer at 0x1c0009000: only 4 bytes are readable"},
      {"0xffffffffffffffff+1", kind::out_of_range, 0, 0, 18,
       "adding 0x1 to 0xffffffffffffffff leaves the 64-bit address space"},
      {"[game.exe+0x2F10] - 0x1C0001231", kind::out_of_range, 0, 0, 18,
       "subtracting 0x1c0001231 from 0x1c0001230 leaves the 64-bit address space"},
      // A pointer read well before the failing term leaves no step behind.
      {"[game.exe+0x2F10]+nothere", kind::module_not_mapped, 0, 0, 18,
       "module 'nothere' is not mapped in the process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto resolved = resolve_text(c.text);
    ASSERT_FALSE(resolved);
    const resolve_error& e = resolved.error();
    EXPECT_EQ(e.what, c.what);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.position, c.position);
    EXPECT_EQ(e.step, c.step);
    EXPECT_EQ(e.address, c.address);
    if (c.step != 0) {
      // A pointer failure at step N keeps the N-1 reads before it.
      EXPECT_EQ(e.steps.size(), c.step - 1);  // the pointers read before the failing one
    }
  }
}

// A host may pass any text: a sum of a million terms must resolve, not exhaust the stack.
TEST_F(AddressExpression, ResolvesSumsOfAnyLength) {
  // Each "+2-1" adds 1, so 500,000 pairs give 0x140000000 + 500,000; the two bracket reads cancel
  // in value but leave two steps.
  constexpr std::size_t TERMS = 1'000'000;
  std::string text = "game.exe";
  for (std::size_t i = 0; i < TERMS / 2; ++i) {
    text += "+2-1";
  }
  text += "+[game.exe+0x2F10]-[game.exe+0x2F10]";
  const auto resolved = resolve_text(text);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->address, 0x140000000U + TERMS / 2);
  EXPECT_EQ(resolved->steps.size(), 2U);

  // Still left to right: "0-1" fails at its "-", before anything after it is read.
  const auto failed = resolve_text(text + "+0-0xffffffffffffffff+[0]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what, resolve_error::kind::out_of_range);
  EXPECT_EQ(failed.error().steps.size(), 2U);
}

TEST_F(AddressExpression, AFailedConversationIsNoStepOfTheChain) {
  // A reader that always fails its conversation: the error must be of the conversation kind,
  // carrying the client error, not an unreadable pointer.
  const memory_reader broken = [](std::uint64_t, std::span<std::uint8_t>) -> result<read_outcome> {
    return client_error{client_error::kind::disconnected, 0, "the helper closed its output"};
  };
  const auto parsed = address_expression::parse("[game.exe+8]");
  ASSERT_TRUE(parsed);
  const auto resolved = resolve(*parsed, map_, broken);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().what, resolve_error::kind::conversation);
  EXPECT_EQ(resolved.error().conversation.what, client_error::kind::disconnected);
}

TEST(AddressExpressionSyntax, BadTextsGiveOneLineAndWhere) {
  struct test_case {
    std::string text;
    std::size_t position;
    const char* message;
  };
  // An early end reports the text's length, as 9 for "game.exe+"; otherwise the offset of the
  // offending character, as 15 for the '8' in "[game.exe+0x10 8]".
  const std::vector<test_case> cases = {
      {"", 0, "empty expression"},
      {"   ", 0, "empty expression"},
      {"game.exe+", 9, "expected a number, a module name or '[' at the end"},
      {"+5", 0, "expected a number, a module name or '['"},
      {"[game.exe+0x10", 0, "'[' without ']'"},
      {"[[game.exe]+0x10", 0, "'[' without ']'"},
      {"game.exe+0x10]", 13, "']' without '['"},
      {"game.exe 0x10", 9, "expected '+', '-' or the end"},
      {"[game.exe+0x10 8]", 15, "expected '+', '-' or ']'"},
      {"0xZZ+1", 0, "'0xZZ' is not a hexadecimal number"},
      {"0x", 0, "'0x' is not a hexadecimal number"},
      {"10000000000000000", 0, "number too large for 64 bits"},
      {"\"game.exe+1", 0, "'\"' without a closing '\"'"},
      {"\"\"+1", 0, "empty module name"},
      {std::string(65, '[') + "1" + std::string(65, ']'), 64, "pointer chain nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = address_expression::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(parsed.error().position, c.position);
    // Every message, whatever the text, fits on one line.
    EXPECT_EQ(parsed.error().message.find('\n'), std::string::npos);
  }
}

TEST(AddressExpressionSyntax, TellsWhatResolvingNeeds) {
  struct test_case {
    const char* text;
    bool reads_memory;
    bool needs_module_map;
  };
  // "[0x1000]" reads memory and needs the map, because its pointer width comes from the module
  // holding the address.
  const test_case cases[] = {
      {"0x1000+8", false, false}, {"game.exe+8", false, true}, {"u64[0x1000]", true, false},
      {"[0x1000]", true, true},  // its pointer size comes from the map
      {"dead", false, false},    // hexadecimal digits: a number, not a module
      {"\"dead\"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = address_expression::parse(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->reads_memory(), c.reads_memory);
    EXPECT_EQ(parsed->needs_module_map(), c.needs_module_map);
  }
}

}  // namespace
}  // namespace kx::client
