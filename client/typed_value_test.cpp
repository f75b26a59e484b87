/*
 * Checks the typed-value functions. Names round-trip through parse_value_type and value_type_name,
 * while near misses are refused. format_value reads little-endian bytes as each kind, and
 * read_value tells a whole, a partial and an unmapped read apart using a fake memory.
 */
#include "client/typed_value.h"

#include <gtest/gtest.h>

#include "client/test_images.h"

namespace kx::client {
namespace {

TEST(ValueType, ParsesTheNamesItPrintsAndNothingElse) {
  for (const char* name :
       {"u8", "u16", "u32", "i32", "u64", "i64", "f32", "f64", "ptr", "bytes:1", "bytes:4096"}) {
    SCOPED_TRACE(name);
    const auto type = parse_value_type(name);
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(value_type_name(*type), name);
  }
  // bytes:4097 is one past MAX_VALUE_BYTES; each of the other names breaks the name, the digits or
  // the case.
  for (const char* bad : {"", "U32", "u128", "bytes:", "bytes:0", "bytes:4097", "bytes:-1",
                          "bytes:1x", "bytes: 4", "ptr64"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_value_type(bad).has_value());
  }
  // ptr takes the pointer size it is given, while a fixed type such as f64 stays at 8 bytes
  // whatever that size is.
  EXPECT_EQ(value_size(*parse_value_type("ptr"), 4), 4U);
  EXPECT_EQ(value_size(*parse_value_type("ptr"), 8), 8U);
  EXPECT_EQ(value_size(*parse_value_type("bytes:12"), 8), 12U);
  EXPECT_EQ(value_size(*parse_value_type("f64"), 4), 8U);
}

TEST(FormatValue, ReadsLittleEndianBytesAsEachType) {
  struct test_case {
    const char* type;
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const std::vector<test_case> cases = {
      {"u8", {0xFF}, "255"},
      {"u16", {0x34, 0x12}, "4660"},
      {"u32", {0x78, 0x56, 0x34, 0x12}, "305419896"},
      {"i32", {0xFE, 0xFF, 0xFF, 0xFF}, "-2"},
      {"u64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
      {"i64", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {"f32", {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
      {"f32", {0xCD, 0xCC, 0xCC, 0x3D}, "0.1"},
      {"f64", {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.1"},
      {"f64", {0, 0, 0, 0, 0, 0, 0xF0, 0x7F}, "inf"},
      {"ptr", {0x30, 0x12, 0x00, 0xC0, 0x01, 0, 0, 0}, "0x1c0001230"},
      {"ptr", {0x00, 0x10, 0x50, 0x00}, "0x501000"},
      {"bytes:3", {0xDE, 0xAD, 0x0F}, "de ad 0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(format_value(*parse_value_type(c.type), c.bytes), c.text);
  }
}

TEST(ReadValue, APartlyReadableValueIsNoValue) {
  testing::fake_memory memory;
  // Only 4 bytes exist at 0x1000, so the fake memory cuts an 8-byte read there short.
  memory.put_u32(0x1000, 7);
  const memory_reader read = memory.reader();
  const auto whole = read_value(read, 0x1000, 4);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->ok());
  EXPECT_EQ(whole->bytes, (std::vector<std::uint8_t>{7, 0, 0, 0}));

  const auto partial = read_value(read, 0x1000, 8);
  ASSERT_TRUE(partial);
  // A read that came up short with no errno gives error_number 0 and keeps no bytes.
  EXPECT_EQ(partial->error_number, 0U);
  EXPECT_TRUE(partial->bytes.empty());

  const auto unmapped = read_value(read, 0x5000, 4);
  ASSERT_TRUE(unmapped);
  // 0x5000 lies outside every block, so the fake reader answers EFAULT.
  EXPECT_EQ(unmapped->error_number, static_cast<std::uint32_t>(EFAULT));
}

}  // namespace
}  // namespace kx::client
