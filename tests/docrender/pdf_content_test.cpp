// The content-stream reader: what each lexical form reads as, and which streams it refuses.
#include "docrender/pdf_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantiro::docrender::testing {
namespace {

using namespace std::string_literals;

// A transcript of the operators read: "name(operand operand)" per operator, a space between.
// Operands: N12 a number, /F1 a name, 'text' a string (bytes below 0x20 or above 0x7e as
// \xNN), A['a' 'b'] an array's strings, D a dictionary, Ktrue a keyword; "+N" after the
// operands when more preceded the operator than were kept.
class Transcript : public ContentHandler {
 public:
  void op(std::string_view name, std::span<const Operand> operands, size_t count) override {
    if (!text.empty()) text += ' ';
    text += std::string(name) + "(";
    for (size_t i = 0; i < operands.size(); ++i) {
      if (i > 0) text += ' ';
      const Operand& o = operands[i];
      switch (o.kind) {
        case OperandKind::Number: text += "N" + o.text; break;
        case OperandKind::Name: text += "/" + o.text; break;
        case OperandKind::String: text += quoted(o.text); break;
        case OperandKind::Dictionary: text += "D"; break;
        case OperandKind::Keyword: text += "K" + o.text; break;
        case OperandKind::Array:
          text += "A[";
          for (size_t k = 0; k < o.strings.size(); ++k) text += (k > 0 ? " " : "") + quoted(o.strings[k]);
          text += "]";
          break;
      }
    }
    if (count > operands.size()) text += " +" + std::to_string(count - operands.size());
    text += ")";
  }

  static std::string quoted(const std::string& bytes) {
    std::string out = "'";
    for (unsigned char c : bytes) {
      if (c < 0x20 || c > 0x7e) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "'";
  }

  std::string text;
};

std::string transcript(std::string_view content) {
  Transcript t;
  auto read = read_content(content, t);
  EXPECT_TRUE(read.has_value()) << content << ": " << (read ? "" : read.error());
  return t.text;
}

TEST(PdfContent, EachFormReadsAsItsValue) {
  struct Case {
    std::string content;
    std::string expected;
  };
  std::string many;
  for (int i = 1; i <= 20; ++i) many += std::to_string(i) + " ";
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n\f% only a comment (with a paren\n", ""},
      {"BT /F1 12 Tf (Hi) Tj ET", "BT() Tf(/F1 N12) Tj('Hi') ET()"},
      {"q 1 0 0 -1 0 842 cm Q", "q() cm(N1 N0 N0 N-1 N0 N842) Q()"},
      {"+1 -.5 3. 007 Tz", "Tz(N+1 N-.5 N3. N007)"},
      {"true false null K", "K(Ktrue Kfalse Knull)"},
      // Hexadecimal strings: white space between digits, either case, an odd last digit as if 0 followed.
      {"<48 65\n6c6C 6>Tj <>Tj", "Tj('Hell`') Tj('')"},
      // Literal strings: escapes, octal of one to three digits, balanced parentheses, line ends.
      {"(a\\n\\r\\t\\b\\f\\(b\\)\\\\)Tj", "Tj('a\\x0a\\x0d\\x09\\x08\\x0c(b)\\')"},
      {"(\\101\\0123\\7\\x)Tj", "Tj('A\\x0a3\\x07x')"},
      {"(a(b(c))d)Tj", "Tj('a(b(c))d')"},
      {"(ab\\\ncd\\\r\nef)Tj", "Tj('abcdef')"},
      {"(1\r\n2\r3\n4)Tj", "Tj('1\\x0a2\\x0a3\\x0a4')"},
      {"(%not a comment)Tj", "Tj('%not a comment')"},
      // Arrays keep their own strings, not those of arrays inside them or of dictionaries.
      {"[(A) -120 <0042> [(nested)] <</K (in dict)>> (C)] TJ", "TJ(A['A' '\\x00B' 'C'])"},
      {"[] TJ [[[]]] TJ", "TJ(A[]) TJ(A[])"},
      // Names: #xx escapes decoded, a # without two hexadecimal digits kept, a delimiter ends a name.
      {"/A#20B Do /#4 Do /a/b Do", "Do(/A B) Do(/#4) Do(/a /b)"},
      {"/F1 9 Tf/Im0 Do", "Tf(/F1 N9) Do(/Im0)"},
      {"/OC <</MCID 0 /X [(x)]>> BDC EMC", "BDC(/OC D) EMC()"},
      // Inline images: the data is skipped, whatever it holds, up to an "EI" standing alone.
      {"q BI /W 2 /H 1 /CS /G /BPC 8 ID \x01(EIx"s + '\0' + "EI\xff" " EI Q", "q() BI() Q()"},
      {"BI /W 1 ID  EI (after) Tj", "BI() Tj('after')"},
      // Operators with more operands than are kept; operands with no operator after them.
      {many + "re", "re(N1 N2 N3 N4 N5 N6 N7 N8 N9 N10 N11 N12 N13 N14 N15 N16 +4)"},
      {"(a) Tj 1 2 3", "Tj('a')"},
      {"{ } x", "x(K{ K})"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript(c.content), c.expected) << c.content;
}

TEST(PdfContent, StreamsThatAreNotWellFormedAreRefusedAfterTheOperatorsBeforeTheFault) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string string_open = "A page's description has a string that does not end.";
  const std::string hex = "A page's description has a hexadecimal string that is not one.";
  const std::string array_close = "A page's description closes an array that it did not open.";
  const std::string dict_close = "A page's description closes a dictionary that it did not open.";
  const std::string unended = "A page's description has an array or a dictionary that does not end.";
  const std::string image = "A page's description has an inline image that does not end.";
  const std::vector<Case> cases = {
      {"(a) Tj (abc", string_open},
      {"(a) Tj (abc\\", string_open},
      {"(a) Tj (a(b)", string_open},
      {"(a) Tj <41 4Z> Tj", hex},
      {"(a) Tj <41", hex},
      {"(a) Tj ] TJ", array_close},
      {"(a) Tj [ (x) >> TJ", dict_close},
      {"(a) Tj << /A 1 ] BDC", array_close},
      {"(a) Tj >> x", dict_close},
      {"(a) Tj > x", dict_close},
      {"(a) Tj ) x", "A page's description closes a string that it did not open."},
      {"(a) Tj [ 1 2", unended},
      {"(a) Tj [ 1 Tj ]", "A page's description has an operator inside an array or a dictionary."},
      {"(a) Tj BI /W 1 ID xxEI", image},
      {"(a) Tj BI /W 1 Tj", image},
      {"(a) Tj BI /W 1", image},
  };
  for (const auto& c : cases) {
    Transcript t;
    auto read = read_content(c.content, t);
    ASSERT_FALSE(read.has_value()) << c.content;
    EXPECT_EQ(read.error(), c.error) << c.content;
    EXPECT_EQ(t.text, "Tj('a')") << c.content;
  }
}

// Depth costs neither stack nor more than a counter: a hundred thousand levels read through.
TEST(PdfContent, DeepNestingIsReadWithoutRecursion) {
  std::string deep(100000, '[');
  deep += "(in)";
  deep.append(100000, ']');
  EXPECT_EQ(transcript(deep + " TJ"), "TJ(A[])");
  EXPECT_EQ(transcript("[(top)" + deep + "] TJ"), "TJ(A['top'])");
  Transcript t;
  EXPECT_FALSE(read_content(std::string(100000, '[') + std::string(99999, ']'), t).has_value());
  std::string shallow(70, '[');
  shallow += "(x)";
  shallow.append(69, ']');
  shallow += ">>";
  EXPECT_FALSE(read_content(shallow, t).has_value());
}

}  // namespace
}  // namespace vantiro::docrender::testing
