#include "base/text.h"

#include <gtest/gtest.h>

namespace vantiro {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedPartByOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x80", R},                  // cut short: one maximal subpart
      {"\xC0\xAF", R + R},              // overlong: two
      {"\xED\xA0\x80", R + R + R},      // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(WhiteSpace, UnicodeWhiteSpaceProperty) {
  struct Case { std::string text; bool has; };
  const Case cases[] = {
      {"/home/ana/Vantiro", false},
      {"/home/ana/My Books", true},
      {"tab\there", true},
      {"line\nbreak", true},
      {"no\xC2\xA0" "break", true},       // U+00A0
      {"ideographic\xE3\x80\x80", true},  // U+3000
      {"line\xE2\x80\xA8sep", true},      // U+2028
      {"narrow\xE2\x80\xAF", true},       // U+202F
      {"zero\xE2\x80\x8Bwidth", false},   // U+200B is not white space
      {"bad\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_white_space(c.text), c.has) << c.text;
}

}  // namespace
}  // namespace vantiro
