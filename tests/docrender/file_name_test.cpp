/*
 * Checks by table how pdf_file_name turns an optional document name into a PDF file name, and how
 * sanitize_file_name replaces characters. An absent name, or one that trims to nothing, becomes
 * "Vantiro document.pdf". Otherwise surrounding spaces and every trailing lowercase ".pdf" are
 * stripped before one ".pdf" is added, so "a.pdf.pdf" gives "a.pdf" while "a.PDF" keeps its
 * suffix.
 */
#include <gtest/gtest.h>

#include "docrender/file_name.h"

namespace vantiro::docrender {
namespace {

// An empty name means no name was given at all, which differs from an empty string even though
// both expect the same file.
struct NameCase {
  std::optional<std::string> name;
  std::string file;
};

TEST(PdfFileName, Table) {
  const std::vector<NameCase> cases = {
      {std::nullopt, "Vantiro document.pdf"},
      {"Invoice 12/2024", "Invoice 12-2024.pdf"},
      {" Bill.pdf ", "Bill.pdf"},
      {"a.pdf.pdf", "a.pdf"},
      {"a.PDF", "a.PDF.pdf"},
      {".pdf", "Vantiro document.pdf"},
      {"???", "---.pdf"},
      {"   ", "Vantiro document.pdf"},
      {"", "Vantiro document.pdf"},
      // Letters and numbers of every script stay.
      {"Facture é 2024", "Facture é 2024.pdf"},
      {"बिल अ १२", "बिल अ १२.pdf"},
      {"m² (net)_v1", "m² (net)_v1.pdf"},
      {"Счёт №5", "Счёт -5.pdf"},
      {"请款单 三月", "请款单 三月.pdf"},
      {"فاتورة ٣", "فاتورة ٣.pdf"},
      // Thai tone marks are combining marks that are neither alphabetic nor numbers.
      {"ใบแจ้งหนี้", "ใบแจ-งหนี-.pdf"},
      // Separators, quotes, controls, other white space, symbols and emoji become "-".
      {"..\\..//etc/passwd", "..-..--etc-passwd.pdf"},
      {"C:\"x\"", "C--x-.pdf"},
      {"a\tb\nc\r", "a-b-c-.pdf"},
      {"a\u00A0b\u3000c", "a-b-c.pdf"},
      {"Invoice 🧾 paid ✅", "Invoice - paid -.pdf"},
      {"👨‍👩‍👧", "-----.pdf"},
      {"x$€%", "x---.pdf"},
      {" .pdf.pdf ", "Vantiro document.pdf"},
      {"report .pdf", "report.pdf"},
      {"\x80\xff", "--.pdf"},
  };
  // An absent name is printed as "(absent)", so a failure still says which case it was.
  for (const auto& c : cases) {
    EXPECT_EQ(pdf_file_name(c.name), c.file) << (c.name ? *c.name : "(absent)");
  }
}

// Each code point becomes one "-", whatever its byte length: "🧾🧾" is eight bytes and becomes "--",
// and the two-byte "é" stays.
TEST(SanitizeFileName, KeepsTheNumberOfCharacters) {
  EXPECT_EQ(sanitize_file_name("a/b"), "a-b");
  EXPECT_EQ(sanitize_file_name("é/é"), "é-é");
  EXPECT_EQ(sanitize_file_name("🧾🧾"), "--");
  EXPECT_EQ(sanitize_file_name("()-_. "), "()-_. ");
}

}  // namespace
}  // namespace vantiro::docrender
