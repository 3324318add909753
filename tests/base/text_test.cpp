/*
 * Checks the text helpers from base/text.h against tables of inputs and expected outputs: lossy
 * UTF-8 repair, trimming and detecting Unicode white space, cutting a text to a start by
 * characters and lines (with and without an ellipsis), and escaping outside text for logs. Each
 * test loops over its table and streams the input with any failed expectation, so the failing case
 * can be identified.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vantiro {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedPartByOneReplacementCharacter) {
  // Expected outputs are built by concatenating R, once for each ill-formed part of the input.
  const std::string R = "\xEF\xBF\xBD";
  struct Case { std::string in, out; };
  // The count of R in each expectation is the count of maximal ill-formed subparts. A sequence cut
  // short gives one, while the overlong and surrogate cases give one per byte. Well-formed text,
  // multibyte included, passes through unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x80", R},                  // cut short: one maximal subpart
      {"\xC0\xAF", R + R},              // overlong: two
      {"\xED\xA0\x80", R + R + R},      // surrogate
      {"/tmp/a\xff" "b", "/tmp/a" + R + "b"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(TrimUnicodeSpace, TrimsWhiteSpaceAndKeepsIllFormedBytesAtTheEdges) {
  struct Case { std::string text, trimmed; };
  // Only leading and trailing code points with the white space property are removed, ASCII and
  // non-ASCII alike. Zero-width space and control characters stay. Bytes that do not decode, such
  // as a lone bad byte or a truncated ideographic space, are not space, so they survive at the
  // edges.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v ", ""},
      {"  Front desk  ", "Front desk"},
      {"\xC2\xA0\xE2\x80\x83Kasse 1\xE3\x80\x80\xE2\x80\xA8", "Kasse 1"},  // U+00A0, U+2003, U+3000, U+2028
      {"inner  space\tstays", "inner  space\tstays"},
      {"\xE2\x80\x8Bzero width\xE2\x80\x8B", "\xE2\x80\x8Bzero width\xE2\x80\x8B"},  // U+200B is not white space
      {" \xff ", "\xff"},
      {"\xe3\x80", "\xe3\x80"},  // half an ideographic space
      {"\xe3\x80\x80", ""},
      {"\x01x\x7f", "\x01x\x7f"},  // controls are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
}

TEST(WhiteSpace, UnicodeWhiteSpaceProperty) {
  struct Case { std::string text; bool has; };
  // True when any code point in the text has the white space property. An ill-formed byte decodes
  // to no space, so "bad\xFF" is false.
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

TEST(TextStart, CutsAtCharactersAndLinesNeverInsideOne) {
  struct Case {
    std::string text;
    size_t characters, lines;
    std::string start;
  };
  // These multi-code-point sequences check that a character limit counts user-perceived
  // characters, so a cut never separates the e from its accent or splits the ZWJ sequence.
  const std::string e_acute = "e\xCC\x81";                                   // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
  // Worked cases: with 3 characters, a, b, e-acute, c, d keeps "ab" plus the whole e-acute. A
  // 2-line limit drops the second line break itself but keeps a \r\n between kept lines. Blank
  // lines count, so three newlines with one line give "". Each ill-formed byte counts as one
  // character.
  const Case cases[] = {
      {"", 5, 5, ""},
      {"short", 5, 1, "short"},
      {"longer", 5, 1, "longe"},
      {"caf\xC3\xA9!", 4, 1, "caf\xC3\xA9"},
      {"ab" + e_acute + "cd", 3, 1, "ab" + e_acute},
      {family + family + "x", 1, 1, family},
      {"one\ntwo\nthree", 100, 2, "one\ntwo"},
      {"one\r\ntwo\r\nthree", 100, 2, "one\r\ntwo"},
      {"one\ntwo\n", 100, 2, "one\ntwo"},
      {"one\ntwo", 100, 2, "one\ntwo"},
      {"\n\n\n", 100, 1, ""},
      {"a\xFF\xFE" "b", 2, 1, "a\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_start(c.text, c.characters, c.lines), c.start) << c.text;

  // A megabyte is cut after looking at the start only.
  std::string big(1 << 20, 'x');
  // Each x is one byte and one character, so the 2000-character limit is reached long before 20
  // lines and the result is exactly 2000 bytes.
  EXPECT_EQ(text_start(big, 2000, 20).size(), 2000u);
}

TEST(TextStart, AStartThatWasCutIsMarkedWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    size_t characters, lines;
    std::string shown;
  };
  // The ellipsis appears only when something was dropped. White space left at the cut is removed
  // first: 13 characters of "cut before\t  spaces" end in a tab and two spaces, leaving "cut
  // before". A cut that keeps only space gives the ellipsis alone, while a whole text keeps its
  // spaces.
  const Case cases[] = {
      {"", 5, 1, ""},
      {"short", 5, 1, "short"},
      {"  spaces kept when whole  ", 100, 1, "  spaces kept when whole  "},
      {"longer", 5, 1, "longe" + ellipsis},
      {"cut before\t  spaces", 13, 1, "cut before" + ellipsis},
      {"  lead", 1, 1, ellipsis},
      {"one\ntwo\nthree", 100, 2, "one\ntwo" + ellipsis},
      {"caf\xC3\xA9\xC2\xA0" "bar", 5, 1, "caf\xC3\xA9" + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(text_start_marked(c.text, c.characters, c.lines), c.shown) << c.text;
  EXPECT_EQ(text_start_marked(std::string(1 << 20, 'x'), 64, 1), std::string(64, 'x') + ellipsis);
}

TEST(LogSafe, NoTextFromOutsideEndsALineOrSteersATerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"The release manifest's version \"0.5.78\" is fine.", "The release manifest's version \"0.5.78\" is fine."},
      {"0.5.78\nupdate check skipped: forged", "0.5.78\\nupdate check skipped: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"esc \x1b[31mred", "esc \\x1B[31mred"},
      {std::string("nul ") + '\0' + " del \x7F", "nul \\x00 del \\x7F"},
      {"csi \xC2\x9B" "31m", "csi \\u{009B}31m"},
      {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},
      {"rlo \xE2\x80\xAEtxt.exe", "rlo \\u{202E}txt.exe"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xFF\xC3", "bad \\xFF\\xC3"},
      {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vantiro
