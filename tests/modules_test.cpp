// The module map and address expressions against a real process through the helper, without
// Wine: the target maps a PE image as Wine does (tests/image_target.cpp). The Wine test in
// tests/wine does the same against Wine itself.

#include "client/modules.h"

#include <gtest/gtest.h>

#include <string>

#include "client/address_expression.h"
#include "client/pe_header.h"
#include "client/typed_value.h"
#include "tests/test_support.h"

namespace kx::tests {
namespace {

// The image target built from tests/image_target.cpp; its path comes from a compile-time macro.
const std::string IMAGE_TARGET = KX_IMAGE_TARGET_PATH;

// The temporary directory holds the image file the target maps; `base` comes from the target's
// ready line.
TEST(ModuleMapOfAProcess, ListsTheImageItMapsWithEachSectionAsMapped) {
  temp_dir dir("kx-image");
  target_process target({IMAGE_TARGET, dir.path().string()});
  ASSERT_TRUE(target.ready());
  const std::uint64_t base = target.hex_field("base");
  client::helper h = start_helper();

  const auto map = client::read_module_map(h, target.wire_pid());
  ASSERT_TRUE(map);
  ASSERT_TRUE(map->ok());
  // A lookup by "fake image" finds the module named "Fake Image.DLL": the query differs in case
  // and lacks the extension.
  const auto found = map->find("fake image");
  ASSERT_EQ(found.size(), 1U);
  const client::module& m = *found.front();
  EXPECT_EQ(m.name, "Fake Image.DLL");
  EXPECT_EQ(m.path, (dir.path() / "Fake Image.DLL").string());
  EXPECT_EQ(m.base, base);
  EXPECT_EQ(m.size_of_image, 0x4000U);
  EXPECT_EQ(m.machine, client::PE_MACHINE_AMD64);
  ASSERT_EQ(m.sections.size(), 3U);
  struct expected_section {
    const char* name;
    client::protection mapped;
    client::section_backing backing;
  };
  // .text and .bss are expected as anonymous memory and .data as file-backed, each with its own
  // protection.
  const expected_section expected[] = {
      {".text", {true, false, true}, client::section_backing::anonymous},
      {".data", {true, true, false}, client::section_backing::file},
      {".bss", {true, true, false}, client::section_backing::anonymous},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(m.sections[i].name, expected[i].name);
    EXPECT_EQ(m.sections[i].mapped, expected[i].mapped);
    EXPECT_EQ(m.sections[i].backing, expected[i].backing);
  }
  // The address is named as the quoted module name plus the offset from its base.
  EXPECT_EQ(client::name_address(*map, base + 0x2010), "\"Fake Image.DLL\"+0x2010");

  // The executable itself and the C library are ELF files: no modules.
  EXPECT_EQ(map->modules.size(), 1U);
  EXPECT_TRUE(map->unread.empty());
}

TEST(ModuleMapOfAProcess, ResolvesModuleOffsetsAndAChainThroughTheHelper) {
  temp_dir dir("kx-image");
  target_process target({IMAGE_TARGET, dir.path().string()});
  ASSERT_TRUE(target.ready());
  client::helper h = start_helper();
  const auto map = client::read_module_map(h, target.wire_pid());
  ASSERT_TRUE(map);
  const client::memory_reader read = client::reader_for(h, target.wire_pid());

  // The quoted name may be written in a different case and with its extension.
  const auto planted = client::address_expression::parse("\"fake image.dll\"+0x2000");
  ASSERT_TRUE(planted);
  const auto at = client::resolve(*planted, *map, read);
  ASSERT_TRUE(at) << at.error().message;
  const auto text = client::read_value(read, at->address, 12);
  ASSERT_TRUE(text && text->ok());
  EXPECT_EQ(std::string(text->bytes.begin(), text->bytes.end()), "planted data");

  // The brackets read the pointer stored at module + 0x2010, and 0x40 is then added to it, so the
  // result is the target's object address plus 0x40.
  const auto chain = client::address_expression::parse("[\"Fake Image\"+0x2010]+0x40");
  ASSERT_TRUE(chain);
  const auto object = client::resolve(*chain, *map, read);
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->address, target.hex_field("object") + 0x40);
  const auto value = client::read_value(read, object->address, 4);
  ASSERT_TRUE(value && value->ok());
  // The 4 bytes there, formatted as u32, must read 24301.
  EXPECT_EQ(client::format_value(*client::parse_value_type("u32"), value->bytes), "24301");

  // The pointer read at +0x2018 is null, so resolving fails with null_pointer instead of yielding
  // address 0x40.
  const auto past = client::address_expression::parse("[\"Fake Image\"+0x2018]+0x40");
  ASSERT_TRUE(past);
  const auto unset = client::resolve(*past, *map, read);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().what, client::resolve_error::kind::null_pointer);
}

// For a missing process the map is still returned, carrying ENOENT and no modules, rather than the
// call failing.
TEST(ModuleMapOfAProcess, AProcessThatIsGoneHasNoMemoryMap) {
  client::helper h = start_helper();
  const auto map = client::read_module_map(h, MISSING_PID);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->error_number, static_cast<std::uint32_t>(ENOENT));
  EXPECT_TRUE(map->modules.empty());
}

}  // namespace
}  // namespace kx::tests
