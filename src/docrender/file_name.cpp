/*
 * Turns free text into a file name that keeps letters and numbers of any script plus six ASCII
 * characters, with one '-' for each other character or ill-formed UTF-8 sequence. pdf_file_name
 * then trims that, strips trailing ".pdf", falls back to the default name and adds the suffix.
 */
#include "docrender/file_name.h"

#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vantiro::docrender {

namespace {

constexpr std::string_view kDefaultName = "Vantiro document";

// Alphabetic (letters, and the vowel signs of scripts such as Devanagari) or Numeric
// (decimal digits, letter numbers and other numbers such as "²").
bool is_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_kept_ascii(UChar32 c) {
  return c == ' ' || c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT sets c negative for an ill-formed sequence, so it becomes one '-' like any other
    // character that is not kept.
    if (c >= 0 && (is_kept_ascii(c) || is_alphanumeric(c))) {
      append_utf8(out, c);
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::string pdf_file_name(const std::optional<std::string>& name) {
  std::string text(trim_unicode_space(sanitize_file_name(name ? std::string_view(*name) : kDefaultName)));
  constexpr std::string_view suffix = ".pdf";
  while (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  // Trimmed again once the suffixes are gone: "notes .pdf" becomes "notes " and then "notes",
  // giving "notes.pdf"; a name of just ".pdf" ends up empty and takes the default.
  text = std::string(trim_unicode_space(text));
  if (text.empty()) text = kDefaultName;
  return text + ".pdf";
}

}  // namespace vantiro::docrender
