/*
 * Checks UTF-8 validation, and env_unicode, which returns an environment variable's value only
 * when it is well-formed UTF-8.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vantiro {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"Vantiro \xE2\x80\x94 books", true},   // em dash
      {"\xF0\x9F\x98\x80", true},              // emoji
      {"\xC0\xAF", false},                     // overlong slash
      {"\xED\xA0\x80", false},                 // surrogate
      {"\xFF", false},
      {"abc\xE2\x80", false},                  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(EnvUnicode, UnsetEmptyAndInvalid) {
  ::unsetenv("VANTIRO_TEST_ENV");
  // There are three outcomes: unset gives no value, set to empty gives an empty string, and
  // ill-formed bytes give no value, indistinguishable from unset.
  EXPECT_FALSE(env_unicode("VANTIRO_TEST_ENV").has_value());
  ::setenv("VANTIRO_TEST_ENV", "", 1);
  ASSERT_TRUE(env_unicode("VANTIRO_TEST_ENV").has_value());
  EXPECT_EQ(*env_unicode("VANTIRO_TEST_ENV"), "");
  ::setenv("VANTIRO_TEST_ENV", "caf\xC3\xA9", 1);
  EXPECT_EQ(*env_unicode("VANTIRO_TEST_ENV"), "caf\xC3\xA9");
  ::setenv("VANTIRO_TEST_ENV", "bad\xFF", 1);
  EXPECT_FALSE(env_unicode("VANTIRO_TEST_ENV").has_value());
  ::unsetenv("VANTIRO_TEST_ENV");
}

}  // namespace
}  // namespace vantiro
