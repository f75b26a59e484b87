/*
 * Checks that known errnos begin with their name and a parenthesis, and that an unknown number
 * falls back to "error N".
 */
#include "bin/kxc/explain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kx::kxc {
namespace {

TEST(KxcFormat, ErrorNumbersByNameAndText) {
  EXPECT_EQ(describe_errno(EPERM).rfind("EPERM (", 0), 0U);
  EXPECT_EQ(describe_errno(EFAULT).rfind("EFAULT (", 0), 0U);
  EXPECT_EQ(describe_errno(4321), "error 4321");
}

}  // namespace
}  // namespace kx::kxc
