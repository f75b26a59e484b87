// The C interface to address expressions and module maps, where no helper is needed; the Wine
// test drives the rest of it against a real process.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/kx_client_c.h"

namespace {

// A valid expression returns 0 and a handle to free. An error returns -1, leaves the handle null
// and fills position and message: the unclosed '[' is at 0, the bad token after "1+" is at 2, and
// its 400-character text is cut to KX_MESSAGE_SIZE - 1 characters.
TEST(CAddresses, ParseGivesAnExpressionOrAOneLineMessageCutToFit) {
  kx_address* expression = nullptr;
  kx_expression_error error;
  ASSERT_EQ(kx_parse_address("[[game.exe+0x2F10]+0x18]+0x40", &expression, &error), 0);
  EXPECT_NE(expression, nullptr);
  kx_free_address(expression);

  ASSERT_EQ(kx_parse_address("[game.exe+0x10", &expression, &error), -1);
  EXPECT_EQ(expression, nullptr);
  EXPECT_EQ(error.position, 0U);
  EXPECT_STREQ(error.message, "'[' without ']'");

  const std::string long_token = "1+0x" + std::string(400, 'Z');
  ASSERT_EQ(kx_parse_address(long_token.c_str(), &expression, &error), -1);
  EXPECT_EQ(error.position, 2U);
  EXPECT_EQ(std::strlen(error.message), KX_MESSAGE_SIZE - 1U);
  EXPECT_EQ(std::string(error.message).substr(0, 5), "'0xZZ");

  ASSERT_EQ(kx_parse_address(nullptr, &expression, &error), -1);
  EXPECT_STREQ(error.message, "no expression was given");
}

// A null module map or helper counts as empty or invalid: no modules, -1 from the lookups, an
// empty name written over the pre-filled buffer, and KX_INVALID_ARGUMENT from resolving.
TEST(CAddresses, WithoutAMapNothingIsAModuleAndNothingIsRead) {
  EXPECT_EQ(kx_module_count(nullptr), 0U);
  kx_module module;
  EXPECT_EQ(kx_get_module(nullptr, 0, &module), -1);
  EXPECT_EQ(kx_find_module(nullptr, "game.exe"), -1);
  char name[32] = "untouched";
  EXPECT_EQ(kx_name_address(nullptr, 0x140000000, name, sizeof name), 0U);
  EXPECT_STREQ(name, "");

  kx_address* expression = nullptr;
  kx_expression_error error;
  ASSERT_EQ(kx_parse_address("0x10", &expression, &error), 0);
  uint64_t address = 0;
  kx_resolve_error why;
  EXPECT_EQ(kx_resolve_address(nullptr, 1, nullptr, expression, &address, &why),
            KX_INVALID_ARGUMENT);
  kx_free_address(expression);
}

}  // namespace
