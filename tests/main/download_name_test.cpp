// The file name the framework proposes for a download.

#include "framework/download_name.h"

#include <gtest/gtest.h>

namespace vantiro::fw {
namespace {

// Only the text after the last slash or backslash is kept. A name that ends up empty, ".", or ".."
// becomes "download", and other UTF-8 text passes through unchanged.
TEST(DownloadFileName, KeepsOnlyTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"Invoice 12.PDF", "Invoice 12.PDF"},
      {"../../evil.pdf", "evil.pdf"},
      {"sub/dir/x.pdf", "x.pdf"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.pdf", "win.pdf"},
      {"dir/", "dir"},
      {"..", "download"},
      {".", "download"},
      {"/", "download"},
      {"", "download"},
      {"a/..", "download"},
      {".hidden", ".hidden"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(download_file_name(in), out) << in;
}

// Drops C0 controls, including a NUL inside the string, as well as DEL and C1 controls written as
// two-byte UTF-8. If nothing usable is left, the name becomes "download": ".\n." turns into "..",
// which falls back to "download".
TEST(DownloadFileName, DropsControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("in\0voice.pdf", 12), "invoice.pdf"},
      {"a\nb\rc\td.pdf", "abcd.pdf"},
      {"bell\x07\x1B[31m.txt", "bell[31m.txt"},
      {"del\x7F.pdf", "del.pdf"},
      {"c1\xC2\x85\xC2\x9F.pdf", "c1.pdf"},
      {"keep\xC2\xA0nbsp.pdf", "keep\xC2\xA0nbsp.pdf"},  // U+00A0 is no control character
      {std::string("\0\n", 2), "download"},
      {".\n.", "download"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(download_file_name(in), out) << in;
}

// Names longer than kFileNameMaxBytes, which the first case shows is 255, keep their last
// extension and lose bytes from the stem. For example, 252 a's plus ".pdf" is 256 bytes, so one a
// is dropped, giving 251 + 4 = 255.
TEST(DownloadFileName, LongNamesAreCutToTheLimitKeepingTheExtension) {
  const std::string e2 = "\xC3\xA9";  // two bytes
  const std::string e3 = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string in;
    std::string out;
  };
  auto filled = [](size_t n, char c, const char* tail) {
    std::string out(n, c);
    out += tail;
    return out;
  };
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {filled(251, 'a', ".pdf"), filled(251, 'a', ".pdf")},  // exactly 255: kept
      {filled(252, 'a', ".pdf"), filled(251, 'a', ".pdf")},
      {filled(4000, 'a', ".PDF"), filled(251, 'a', ".PDF")},
      {"dir/" + filled(300, 'b', ".tar.gz"), filled(252, 'b', ".gz")},
      {times(e2, 200) + ".pdf", times(e2, 125) + ".pdf"},  // 254 bytes: a character is never split
      {times(e3, 100) + ".pdf", times(e3, 83) + ".pdf"},
      {std::string(300, 'c'), std::string(255, 'c')},
      // An "extension" too long to be one is cut like the rest of the name.
      {"x." + std::string(300, 'd'), "x." + std::string(253, 'd')},
  };
  for (const auto& c : cases) {
    auto got = download_file_name(c.in);
    EXPECT_EQ(got, c.out) << c.in.size();
    EXPECT_LE(got.size(), kFileNameMaxBytes);
  }
  // A second argument sets a smaller limit: with 10 bytes, six a's are left before ".pdf".
  EXPECT_EQ(download_file_name(filled(20, 'a', ".pdf"), 10), "aaaaaa.pdf");
}

// The number goes before the last extension, or at the end when the only dot is a leading one. The
// stem is shortened so the result still fits: adding " (3)" to 251 a's plus ".pdf" drops four a's
// to stay at 255 bytes.
TEST(NumberedFileName, PutsTheNumberBeforeTheExtensionAndStillFits) {
  EXPECT_EQ(numbered_file_name("notes.txt", 1), "notes (1).txt");
  EXPECT_EQ(numbered_file_name(".hidden", 2), ".hidden (2)");
  EXPECT_EQ(numbered_file_name("a.pdf.zip", 12), "a.pdf (12).zip");
  std::string full(251, 'a');
  full += ".pdf";
  std::string numbered(247, 'a');
  numbered += " (3).pdf";
  EXPECT_EQ(numbered_file_name(full, 3), numbered);
  EXPECT_EQ(numbered_file_name(full, 9999).size(), kFileNameMaxBytes);
}

}  // namespace
}  // namespace vantiro::fw
