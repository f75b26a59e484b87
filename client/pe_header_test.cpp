/*
 * Tests parse_pe_header and pe_machine_name on headers built by make_header, which puts the PE
 * signature at 0x80 unless told otherwise. The edits below patch fields at offsets from there. The
 * tests check the fields of both optional header kinds and which damaged inputs count as not an
 * image or as malformed. They also check that each truncated read asks for strictly more bytes
 * than it was given, up to the full header.
 */
#include "client/pe_header.h"

#include <gtest/gtest.h>

#include "client/test_images.h"

namespace kx::client {
namespace {

using testing::CODE;
using testing::DATA;
using testing::make_header;
using testing::put16;
using testing::put32;

// .data_xy fills all 8 name bytes, so the parser must stop at 8 rather than at a NUL. It starts at
// 0x8000 and spans 0x200 bytes, so it ends at 0x8200, and SizeOfImage 0x8100 below is too small.
const std::vector<testing::test_section> TWO_SECTIONS = {
    {".text", 0x1000, 0x6F00, 0x400, 0x7000, CODE},
    {".data_xy", 0x8000, 0, 0x7400, 0x200, DATA},  // 8 bytes, no NUL; VirtualSize 0
};

TEST(ParsePeHeader, ReadsBothOptionalHeaderKinds) {
  const auto x64 = parse_pe_header(make_header(PE_MACHINE_AMD64, 8, 0x9000, TWO_SECTIONS));
  ASSERT_TRUE(x64);
  EXPECT_EQ(x64->machine, PE_MACHINE_AMD64);
  EXPECT_EQ(x64->pointer_size, 8U);
  EXPECT_EQ(x64->image_base, 0x140000000U);
  EXPECT_EQ(x64->size_of_image, 0x9000U);
  ASSERT_EQ(x64->sections.size(), 2U);
  EXPECT_EQ(x64->sections[0].name, ".text");
  EXPECT_EQ(x64->sections[0].virtual_address, 0x1000U);
  EXPECT_EQ(x64->sections[0].raw_offset, 0x400U);
  EXPECT_EQ(x64->sections[0].characteristics, CODE);
  EXPECT_EQ(x64->sections[1].name, ".data_xy");
  EXPECT_EQ(x64->sections[1].memory_size(), 0x200U);  // SizeOfRawData stands in for 0

  const auto x86 = parse_pe_header(make_header(PE_MACHINE_I386, 4, 0x9000, TWO_SECTIONS));
  ASSERT_TRUE(x86);
  EXPECT_EQ(x86->machine, PE_MACHINE_I386);
  EXPECT_EQ(x86->pointer_size, 4U);
  EXPECT_EQ(x86->image_base, 0x400000U);
  EXPECT_EQ(x86->sections.size(), 2U);
}

TEST(ParsePeHeader, TellsOtherFilesBrokenHeadersAndShortReadsApart) {
  using kind = pe_header_error::kind;
  const auto good = make_header(PE_MACHINE_AMD64, 8, 0x9000, TWO_SECTIONS);
  struct test_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    kind expected;
  };
  std::vector<test_case> cases;
  cases.push_back({"ELF", {0x7F, 'E', 'L', 'F', 2, 1, 1, 0}, kind::not_an_image});
  cases.push_back({"empty", {}, kind::not_an_image});
  auto dos_only = good;
  // Overwrites the 'P' of the signature at 0x80.
  dos_only[0x80] = 'N';
  cases.push_back({"MZ without PE", dos_only, kind::not_an_image});
  auto far_signature = good;
  // e_lfanew 0x20000 exceeds the 64 KiB limit.
  put32(far_signature, 0x3C, 0x20000);
  cases.push_back({"e_lfanew past 64 KiB", far_signature, kind::not_an_image});
  auto bad_magic = good;
  // The optional header's magic, at 0x80 + 24, becomes 0x107, neither PE32 nor PE32+.
  put16(bad_magic, 0x80 + 24, 0x107);
  cases.push_back({"ROM optional header", bad_magic, kind::malformed});
  auto short_optional = good;
  // SizeOfOptionalHeader 32 is below the 64 bytes the parser reads.
  put16(short_optional, 0x80 + 4 + 16, 32);
  cases.push_back({"optional header too short", short_optional, kind::malformed});
  auto many = good;
  // NumberOfSections 97 is one past PE_MAX_SECTIONS.
  put16(many, 0x80 + 4 + 2, 97);
  cases.push_back({"97 sections", many, kind::malformed});
  cases.push_back({"section past SizeOfImage",
                   make_header(PE_MACHINE_AMD64, 8, 0x8100, TWO_SECTIONS), kind::malformed});
  cases.push_back({"SizeOfImage 0", make_header(PE_MACHINE_AMD64, 8, 0, {}), kind::malformed});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_pe_header(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().what, c.expected);
  }
}

TEST(ParsePeHeader, AShortReadSaysHowMuchTheHeaderNeeds) {
  // The section table ends at 0x80 + 24 + 240 + 2 * 40 = 0x1d8.
  const auto good = make_header(PE_MACHINE_AMD64, 8, 0x9000, TWO_SECTIONS);
  // Prefixes of 0 or 1 byte lack "MZ" and are not_an_image, so the loop starts at 2.
  for (std::size_t size = 2; size < 0x1D8; ++size) {
    const auto parsed = parse_pe_header(std::span(good).first(size));
    ASSERT_FALSE(parsed) << size;
    ASSERT_EQ(parsed.error().what, pe_header_error::kind::truncated) << size;
    // Given what it asks for, it gets further: the next answer needs more, or none.
    ASSERT_GT(parsed.error().needed, size);
    ASSERT_LE(parsed.error().needed, 0x1D8U);
  }
  EXPECT_TRUE(parse_pe_header(std::span(good).first(0x1D8)));

  // A signature far into the header needs more than one page.
  const auto far = make_header(PE_MACHINE_AMD64, 8, 0x9000, TWO_SECTIONS, 0x2000, 0x3000);
  // The first page ends before the signature at 0x2000, so 0x2000 plus the 24 bytes of signature
  // and file header are asked for.
  const auto first_page = parse_pe_header(std::span(far).first(4096));
  ASSERT_FALSE(first_page);
  EXPECT_EQ(first_page.error().needed, 0x2000U + 24);
  EXPECT_TRUE(parse_pe_header(far));
}

TEST(PeMachineName, NamesWhatWineRunsAndShowsTheRest) {
  EXPECT_EQ(pe_machine_name(PE_MACHINE_AMD64), "x64");
  EXPECT_EQ(pe_machine_name(PE_MACHINE_I386), "x86");
  EXPECT_EQ(pe_machine_name(PE_MACHINE_ARM64), "arm64");
  EXPECT_EQ(pe_machine_name(0x0200), "0x0200");
}

}  // namespace
}  // namespace kx::client
