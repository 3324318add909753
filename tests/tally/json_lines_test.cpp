// Reading connector output as JSON lines: the last object of a listing, the line parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tally/json_lines.h"
#include "fixtures.h"

namespace vantiro::tally {
namespace {
using vantiro::testing::read_text;

namespace fs = std::filesystem;

std::string last_object(std::string_view text) {
  auto v = read_last_json_object(text);
  return v ? v->dump() : "none";
}

TEST(ReadLastJsonObject, Table) {
  // Inside the outer object: 127 and 128 levels in all.
  auto nested = [](size_t n) {
    std::string s(n, '[');
    s += "{}";
    s.append(n, ']');
    return s;
  };
  const std::string deep127 = nested(125);
  const std::string deep128 = nested(126);
  struct Case {
    std::string text;
    std::string object;
  } cases[] = {
      {"{\"a\":1}\nplain text\n{\"b\":2}\n", "{\"b\":2}"},     // the second object wins
      {"{\"a\":1}\n[1,2]\n\"s\"\n42\ntrue\nnull\n", "{\"a\":1}"},  // non-objects skipped
      {"[1]\nsome text", "none"},
      {"{\"a\":1} trailing", "none"},                           // more text after the value
      {"{\"a\":1}{\"b\":2}", "none"},
      {"  \t{\"z\":1, \"a\" : [ 1 , 2 ]}\r\n\r\n  \n", "{\"a\":[1,2],\"z\":1}"},
      {"{\"k\":1,\"k\":2}", "{\"k\":2}"},                      // the last value of a key wins
      {"{\"a\":1}\r", "{\"a\":1}"},
      {"\xC2\xA0{\"a\":1}\xE2\x80\x83", "{\"a\":1}"},          // Unicode white space trimmed
      {"\xEF\xBB\xBF{\"a\":1}", "none"},                       // a byte order mark is no JSON
      {"{\"a\":\"\xEF\xBF\xBD\"}\n\xEF\xBF\xBD\xEF\xBF\xBD", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"{\"a\":1\n}", "none"},                                   // an object across two lines
      {"{\"a\":" + deep127 + "}", "{\"a\":" + deep127 + "}"}, // 127 levels
      {"{\"a\":" + deep128 + "}", "none"},                     // 128 levels
      {"{\"a\":1}\n{\"a\":" + deep128 + "}\n", "{\"a\":1}"},
      {"", "none"},
      {"\n\n\n", "none"},
      {"{}", "{}"},
      {"{\"a\":1}\n{", "{\"a\":1}"},                            // output that stops mid-line
      {std::string("{\"a\":1}\n{\"b\"\0:1}", 16), "{\"a\":1}"},
      {std::string("{\"a\":1}\n{\"b\":1}\0junk", 20), "{\"a\":1}"},  // NUL ends nothing
  };
  for (const auto& c : cases) EXPECT_EQ(last_object(c.text), c.object) << c.text.substr(0, 80);
}

TEST(ReadLastJsonObject, DeepNestingIsRefusedWithoutRecursion) {
  // Half a million brackets: refused by counting, never handed to a recursive parser.
  EXPECT_EQ(last_object("{\"a\":" + std::string(500000, '[') + "\n{\"ok\":true}"), "{\"ok\":true}");
  EXPECT_EQ(last_object(std::string(500000, '{')), "none");
}

// Every document of the JSON parsing suite: "y_" ones parse, "n_" ones do not, none crash.
// A document on one line that is an object is also what read_last_json_object finds.
TEST(JsonSuite, LineParserAcceptsYesAndRefusesNo) {
  const fs::path dir = fs::path(VANTIRO_TEST_DATA_DIR) / "json-suite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t yes = 0, no = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_text(entry.path());
    // A line holds no line feed; the reader trims white space first.
    const bool one_line = text.find('\n') == std::string::npos ||
                          text.find('\n') == text.size() - 1;
    std::string_view trimmed = text;
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.back()) != std::string_view::npos) trimmed.remove_suffix(1);
    while (!trimmed.empty() && std::string_view(" \t\r\n").find(trimmed.front()) != std::string_view::npos) trimmed.remove_prefix(1);
    auto parsed = parse_json_line(trimmed);
    auto object = read_last_json_object(text);  // must not crash on any of them
    if (name.starts_with("y_")) {
      ++yes;
      EXPECT_TRUE(parsed) << name;
      if (one_line && parsed && parsed->is_object()) {
        EXPECT_TRUE(object) << name;
      }
    } else if (name.starts_with("n_")) {
      ++no;
      EXPECT_FALSE(parsed) << name;
      if (one_line) {
        EXPECT_FALSE(object) << name;
      }
    }
  }
  EXPECT_GT(yes, 90u);
  EXPECT_GT(no, 180u);
}

}  // namespace
}  // namespace vantiro::tally
