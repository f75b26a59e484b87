/*
 * Tests that build a module map from Wine-style maps text and memory read through a fake_memory.
 * They check which mappings become PE images and how each section is classified by backing and
 * protection. They also check case-insensitive lookup by Windows name, and that address names
 * written by name_address parse and resolve back through address_expression. wine_memory puts
 * headers at the bases that WINE_MAPS lists. build wraps build_module_map and turns a failed build
 * into an empty map after a non-fatal expectation, so later assertions report the failure.
 */
#include "client/modules.h"

#include <gtest/gtest.h>

#include "client/address_expression.h"
#include "client/test_images.h"

namespace kx::client {
namespace {

using testing::CODE;
using testing::CONSTANTS;
using testing::DATA;
using testing::fake_memory;
using testing::make_header;

// What Wine's maps look like for a MinGW executable (sections read into anonymous memory, except
// one whose file offset happens to fall on a page), a builtin DLL (page-aligned, mapped from its
// file), a 32-bit DLL, and what lies around them.
constexpr std::string_view WINE_MAPS =
    "00010000-00012000 r--s 00000000 fe:00 11    /usr/share/wine/nls/l_intl.nls\n"
    "00400000-00401000 r--p 00000000 fe:00 50    /games/Old Plugin.DLL\n"
    "00401000-00403000 r-xp 00000000 00:00 0 \n"
    "20000000-20009000 r--p 00000000 fe:00 60    /games/resources.dll\n"
    "140000000-140001000 r--p 00000000 fe:00 100   /games/soulframe.x64.exe\n"
    "140001000-140008000 r-xp 00000000 00:00 0 \n"
    "140008000-140009000 rw-p 00008000 fe:00 100   /games/soulframe.x64.exe\n"
    "140009000-14000a000 rw-p 00000000 00:00 0 \n"
    "14000a000-14000b000 rw-p 00000000 00:00 0 \n"
    "170000000-170001000 r--p 00000000 fe:00 300   /usr/lib/wine/x86_64-windows/ntdll.dll\n"
    "170001000-170003000 r-xp 00001000 fe:00 300   /usr/lib/wine/x86_64-windows/ntdll.dll\n"
    "170003000-170004000 rw-p 00003000 fe:00 300   /usr/lib/wine/x86_64-windows/ntdll.dll\n"
    "170004000-170005000 ---p 00000000 00:00 0 \n"
    "180000000-180001000 r--p 00000000 fe:00 400   /games/gone.dll (deleted)\n"
    "7fa64d865000-7fa64d88b000 r--p 00000000 fe:00 500   /usr/lib/x86_64-linux-gnu/libc.so.6\n";

// Places a header at each image base in WINE_MAPS; any other address, such as gone.dll's
// 0x180000000, has no bytes to read.
fake_memory wine_memory() {
  fake_memory memory;
  memory.put(0x400000, make_header(PE_MACHINE_I386, 4, 0x3000,
                                   {{".text", 0x1000, 0x1800, 0x400, 0x1800, CODE}}));
  // A DLL mapped as a data file: flat, so its section's bytes are not where the header says.
  memory.put(0x20000000, make_header(PE_MACHINE_AMD64, 8, 0x9000,
                                     {{".text", 0x1000, 0x7000, 0x400, 0x7000, CODE}}));
  // SizeOfImage 0xA000 ends the executable at 0x14000A000, so only four of the five lines from its
  // base belong to it. .data's raw offset 0x8000 equals its RVA, which is why its line maps the
  // file at 00008000. .bss has no raw data and lands on an anonymous line.
  memory.put(0x140000000, make_header(PE_MACHINE_AMD64, 8, 0xA000,
                                      {{".text", 0x1000, 0x6F10, 0x400, 0x7000, CODE},
                                       {".data", 0x8000, 0x1000, 0x8000, 0x800, DATA},
                                       {".bss", 0x9000, 0x800, 0, 0, DATA}}));
  // Every section's raw offset equals its RVA, so each section lies on a line mapped from the
  // DLL's file at that offset. .reloc at 0x4000 falls on the ---p page at 0x170004000.
  memory.put(0x170000000, make_header(PE_MACHINE_AMD64, 8, 0x5000,
                                      {{".text", 0x1000, 0x2000, 0x1000, 0x2000, CODE},
                                       {".data", 0x3000, 0x1000, 0x3000, 0x1000, DATA},
                                       {".reloc", 0x4000, 0x100, 0x4000, 0x200, CONSTANTS}}));
  // gone.dll's memory is left out: its header cannot be read.
  memory.put(0x7fa64d865000, {0x7F, 'E', 'L', 'F', 2, 1, 1, 0});
  return memory;
}

// EXPECT rather than ASSERT, so a failed build still returns something and the caller's own size
// checks report it.
module_map build(std::string_view maps, fake_memory& memory) {
  auto map = build_module_map(maps, memory.reader());
  EXPECT_TRUE(map);
  return map ? std::move(*map) : module_map{};
}

TEST(ModuleMap, FindsTheImagesOfAWineProcessAndHowEachSectionIsMapped) {
  fake_memory memory = wine_memory();
  const module_map map = build(WINE_MAPS, memory);
  ASSERT_TRUE(map.ok());
  // Plugin, executable and ntdll in address order; the other lines in WINE_MAPS are left out for
  // the reasons given below.
  ASSERT_EQ(map.modules.size(), 3U);

  const module& plugin = map.modules[0];
  EXPECT_EQ(plugin.name, "Old Plugin.DLL");
  EXPECT_EQ(plugin.base, 0x400000U);
  EXPECT_EQ(plugin.machine, PE_MACHINE_I386);
  EXPECT_EQ(plugin.pointer_size, 4U);

  const module& exe = map.modules[1];
  EXPECT_EQ(exe.name, "soulframe.x64.exe");
  EXPECT_EQ(exe.path, "/games/soulframe.x64.exe");
  EXPECT_EQ(exe.base, 0x140000000U);
  EXPECT_EQ(exe.size_of_image, 0xA000U);
  EXPECT_EQ(exe.pointer_size, 8U);
  EXPECT_EQ(exe.mappings.size(), 4U);  // the line after its end is not its
  ASSERT_EQ(exe.sections.size(), 3U);
  // Built positionally; rx and rw match the r-xp and rw-p permission columns of the lines the
  // sections fall on.
  const protection rx{true, false, true};
  const protection rw{true, true, false};
  EXPECT_EQ(exe.sections[0].name, ".text");
  EXPECT_EQ(exe.sections[0].address, 0x140001000U);
  EXPECT_EQ(exe.sections[0].size, 0x6F10U);
  EXPECT_EQ(exe.sections[0].declared, rx);
  EXPECT_EQ(exe.sections[0].mapped, rx);
  // .text spans lines at 0x140001000 that have offset 0 and inode 0, so no file backs it.
  EXPECT_EQ(exe.sections[0].backing, section_backing::anonymous);
  EXPECT_EQ(exe.sections[1].backing, section_backing::file);
  EXPECT_EQ(exe.sections[1].mapped, rw);
  EXPECT_EQ(exe.sections[2].backing, section_backing::anonymous);

  const module& ntdll = map.modules[2];
  EXPECT_EQ(ntdll.name, "ntdll.dll");
  EXPECT_EQ(ntdll.sections[0].backing, section_backing::file);
  // The last section's page is reserved but not accessible.
  EXPECT_EQ(ntdll.sections[2].mapped, protection{});

  // The deleted DLL could not be read; the ELF library is no image; the shared .nls file and
  // the flat data mapping are not either.
  ASSERT_EQ(map.unread.size(), 1U);
  // A header read that fails is not fatal: the start, errno and path of the line are kept in
  // unread, and the other modules are still found.
  EXPECT_EQ(map.unread[0].start, 0x180000000U);
  EXPECT_EQ(map.unread[0].error_number, static_cast<std::uint32_t>(EFAULT));
  EXPECT_EQ(map.unread[0].path, "/games/gone.dll (deleted)");
}

// x.dll's .data covers 0x10001000-0x10003000: one file-backed page and one anonymous page, hence
// mixed. .rdata's page at 0x10003000 is only half covered by the last line, which ends at
// 0x10003800, and is expected as unmapped with no protection.
TEST(ModuleMap, SectionsPartlyMappedOrMixedSayItAndImagesEndAtAnotherFile) {
  fake_memory memory;
  memory.put(0x10000000, make_header(PE_MACHINE_AMD64, 8, 0x4000,
                                     {{".data", 0x1000, 0x2000, 0x1000, 0x1000, DATA},
                                      {".rdata", 0x3000, 0x1000, 0x2000, 0x1000, CONSTANTS}}));
  memory.put(0x20000000, make_header(PE_MACHINE_AMD64, 8, 0x8000, {}));
  memory.put(0x20002000, make_header(PE_MACHINE_AMD64, 8, 0x1000, {}));
  const module_map map = build(
      "10000000-10001000 r--p 00000000 08:01 7   /a/x.dll\n"
      "10001000-10002000 rw-p 00001000 08:01 7   /a/x.dll\n"
      "10002000-10003000 rw-p 00000000 00:00 0 \n"
      "10003000-10003800 r--p 00002000 08:01 7   /a/x.dll\n"
      // y.dll claims 0x8000 bytes, but z.dll's header lies inside them: y.dll was no image.
      "20000000-20001000 r--p 00000000 08:01 8   /a/y.dll\n"
      "20002000-20003000 r--p 00000000 08:01 9   /a/z.dll\n",
      memory);
  // y.dll is dropped because z.dll's header lies inside the 0x8000 bytes y.dll claims, so only
  // x.dll and z.dll remain.
  ASSERT_EQ(map.modules.size(), 2U);
  const module& x = map.modules[0];
  EXPECT_EQ(x.sections[0].backing, section_backing::mixed);
  EXPECT_EQ(x.sections[0].mapped, protection({true, true, false}));
  EXPECT_EQ(x.sections[1].backing, section_backing::unmapped);
  EXPECT_EQ(x.sections[1].mapped, std::nullopt);
  EXPECT_EQ(map.modules[1].name, "z.dll");
}

// The extra arguments place the PE signature at 0x1100, past the first 4096 bytes, so the builder
// must read more than one page before the section table parses.
TEST(ModuleMap, ReadsAHeaderLongerThanAPage) {
  fake_memory memory;
  memory.put(0x10000000,
             make_header(PE_MACHINE_AMD64, 8, 0x4000,
                         {{".text", 0x3000, 0x1000, 0x3000, 0x1000, CODE}}, 0x1100, 0x3000));
  const module_map map = build(
      "10000000-10003000 r--p 00000000 08:01 7   /a/x.dll\n"
      "10003000-10004000 r-xp 00003000 08:01 7   /a/x.dll\n",
      memory);
  ASSERT_EQ(map.modules.size(), 1U);
  EXPECT_EQ(map.modules[0].sections.size(), 1U);
}

TEST(ModuleMap, FindsModulesByTheirWindowsNames) {
  fake_memory memory = wine_memory();
  const module_map map = build(WINE_MAPS, memory);
  struct test_case {
    const char* name;
    std::uint64_t base;  // 0: none
  };
  // The match ignores case and lets one trailing extension be left off. "soulframe" drops two and
  // so finds nothing. A non-PE library and the empty name find nothing either.
  const test_case cases[] = {
      {"soulframe.x64.exe", 0x140000000},
      {"SOULFRAME.X64.EXE", 0x140000000},
      {"soulframe.x64", 0x140000000},
      {"soulframe", 0},
      {"NTDLL", 0x170000000},
      {"ntdll.dll", 0x170000000},
      {"ntdll.so", 0},
      {"old plugin.dll", 0x400000},
      {"libc.so.6", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = map.find(c.name);
    if (c.base == 0) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1U);
      EXPECT_EQ(found[0]->base, c.base);
    }
  }
}

// Case folding has to cover Latin letters with diacritics, Polish, Cyrillic and Greek, not only
// ASCII.
TEST(ModuleNames, CompareLettersWithoutCaseBeyondAscii) {
  EXPECT_TRUE(module_names_equal("Ärger.DLL", "ärger.dll"));
  EXPECT_TRUE(module_names_equal("ŁÓDŹ.exe", "łódź.EXE"));
  EXPECT_TRUE(module_names_equal("ИГРА.exe", "игра.exe"));
  EXPECT_TRUE(module_names_equal("ΣΟΦΙΑ.dll", "σοφια.dll"));
  EXPECT_FALSE(module_names_equal("a.dll", "b.dll"));
  EXPECT_FALSE(module_names_equal("a.dll", "a.dl"));
  EXPECT_FALSE(module_names_equal("ß.dll", "ss.dll"));  // simple mappings only, as Windows
}

TEST(ModuleMap, NamesAddressesAndTellsThePointerSize) {
  fake_memory memory = wine_memory();
  const module_map map = build(WINE_MAPS, memory);
  // Offsets are written as lowercase hex after the module's name.
  EXPECT_EQ(name_address(map, 0x14000016A), "soulframe.x64.exe+0x16a");
  EXPECT_EQ(name_address(map, 0x140000000), "soulframe.x64.exe+0x0");
  // 0x140009FFF is the last byte below base + SizeOfImage = 0x14000A000.
  EXPECT_EQ(name_address(map, 0x140009FFF), "soulframe.x64.exe+0x9fff");
  EXPECT_EQ(name_address(map, 0x14000A000), std::nullopt);  // one past its end
  EXPECT_EQ(name_address(map, 0x3FFFFF), std::nullopt);
  EXPECT_EQ(name_address(map, 0x402000), "\"Old Plugin.DLL\"+0x2000");
  // 0x140007F10 is 0x140001000 + 0x6F10, the first byte past .text's VirtualSize. 0x140000010 lies
  // in the header, which no section covers.
  const module& exe = *map.find_containing(0x140001000);
  EXPECT_EQ(exe.find_section(0x140001000)->name, ".text");
  EXPECT_EQ(exe.find_section(0x140007F0F)->name, ".text");
  EXPECT_EQ(exe.find_section(0x140007F10), nullptr);  // past .text's 0x6F10 bytes
  EXPECT_EQ(exe.find_section(0x140000010), nullptr);  // the header
  EXPECT_EQ(exe.find_section(0x140009000)->name, ".bss");
  // The plugin at 0x400000 comes first with 4-byte pointers, yet 8 is expected from the
  // executable. A lone 32-bit executable gives 4, and an empty map falls back to 8.
  EXPECT_EQ(map.default_pointer_size(), 8U);  // the executable's, not the first module's

  fake_memory only_32;
  only_32.put(0x400000, make_header(PE_MACHINE_I386, 4, 0x1000, {}));
  EXPECT_EQ(
      build("400000-401000 r--p 00000000 08:01 7 /a/game.exe\n", only_32).default_pointer_size(),
      4U);
  EXPECT_EQ(module_map{}.default_pointer_size(), 8U);
}

// A one-page module at 0x400000, so address 0x400010 is always offset 0x10 into it.
module module_at(std::string_view name) {
  module m;
  m.name = std::string(name);
  m.base = 0x400000;
  m.size_of_image = 0x1000;
  return m;
}

// What name_address writes parses back, and resolves, to the address it names: quoted where the
// bare name would end early or read as a number.
TEST(ModuleMap, NamedAddressesReadBack) {
  // A name is quoted when it holds a space, '-', brackets or '+', or when it could be read as a
  // hex number ("cafe", "0x10", "0xgame.dll"). "game.exe" and "u64" stay bare.
  const struct {
    std::string_view name;
    std::string_view expected;
  } cases[] = {
      {"game.exe", "game.exe+0x10"},
      {"Old Plugin.DLL", "\"Old Plugin.DLL\"+0x10"},
      {"my-game.exe", "\"my-game.exe\"+0x10"},
      {"[x]+y.dll", "\"[x]+y.dll\"+0x10"},
      {"cafe", "\"cafe\"+0x10"},
      {"0x10", "\"0x10\"+0x10"},
      {"0xgame.dll", "\"0xgame.dll\"+0x10"},
      {"u64", "u64+0x10"},
  };
  // Every read fails, so resolving each expression must succeed from the module map alone.
  const memory_reader no_memory = [](std::uint64_t, std::span<std::uint8_t>) {
    return result<read_outcome>(client_error{client_error::kind::disconnected, 0, "no memory"});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module_map map;
    map.modules.push_back(module_at(c.name));
    const auto text = name_address(map, 0x400010);
    ASSERT_EQ(text, c.expected);
    const auto parsed = address_expression::parse(*text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const auto resolved = resolve(*parsed, map, no_memory);
    ASSERT_TRUE(resolved) << resolved.error().message;
    EXPECT_EQ(resolved->address, 0x400010U);
  }
  module_map quoted;
  quoted.modules.push_back(module_at("a\"b.dll"));
  EXPECT_EQ(name_address(quoted, 0x400010), std::nullopt);  // no way to write it
}

// Unlike a per-address read error, which goes to unread, a reader error of kind disconnected fails
// the whole build with that kind.
TEST(ModuleMap, AFailedConversationEndsTheBuild) {
  const memory_reader broken = [](std::uint64_t, std::span<std::uint8_t>) -> result<read_outcome> {
    return client_error{client_error::kind::disconnected, 0, "the helper closed its output"};
  };
  const auto map = build_module_map(WINE_MAPS, broken);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().what, client_error::kind::disconnected);
}

}  // namespace
}  // namespace kx::client
