// Version precedence against the semver pairs of the test data, and texts that are
// not semantic versions.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/update_facility/semver.h"

namespace vantiro::fw {
namespace {

// Reads a tab-separated list of version pairs from the test data folder's semver subfolder. Empty
// lines and lines starting with '#' are skipped, and every other line splits at its first tab. A
// file that cannot be opened gives an empty list.
std::vector<std::pair<std::string, std::string>> pairs(const std::string& file) {
  std::string path = VANTIRO_TEST_DATA_DIR;
  path += "/semver/";
  path += file;
  std::ifstream in(path);
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

// A refused text records a non-fatal failure that names it, and a default SemVer comes back so the
// test can still go on to its comparisons.
SemVer must_parse(const std::string& text) {
  auto v = parse_semver(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(SemVer{});
}

TEST(SemVer, GreaterPairsRankAboveTheirLesser) {
  auto list = pairs("greater.tsv");
  // More than 15 pairs must be read, so a missing or unread data file fails here rather than
  // passing with no comparisons.
  ASSERT_GT(list.size(), 15u);
  for (const auto& [greater, lesser] : list) {
    SemVer a = must_parse(greater), b = must_parse(lesser);
    EXPECT_GT(compare_semver(a, b), 0) << greater << " > " << lesser;
    // Comparing in both orders checks that the sign flips. The text check below requires text() to
    // give back the parsed input exactly.
    EXPECT_LT(compare_semver(b, a), 0) << lesser << " < " << greater;
    EXPECT_EQ(a.text(), greater);
  }
}

TEST(SemVer, EqualPairsRankEqualWhateverTheirBuildPart) {
  auto list = pairs("equal.tsv");
  ASSERT_FALSE(list.empty());
  for (const auto& [a, b] : list) {
    EXPECT_EQ(compare_semver(must_parse(a), must_parse(b)), 0) << a << " = " << b;
  }
  EXPECT_EQ(compare_semver(must_parse("0.5.77"), must_parse("0.5.77")), 0);
}

TEST(SemVer, TextsThatAreNotSemanticVersionsAreRefused) {
  // Each text breaks the form in one way: the wrong number of parts, a prefix or surrounding
  // space, a leading zero in a number, an empty pre-release or build part, a non-ASCII byte, a
  // sign or letters in a number, or a number too large.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "=1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                           "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a.", "1.2.3+b..c",
                           "1.2.3-\xC3\xA9", "a.b.c", "-1.2.3", "1.2.-3", "99999999999999999999.0.0", "latest"}) {
    EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vantiro::fw
