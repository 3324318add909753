/*
 * Walks UTF-8 byte text with ICU's code point macros and its grapheme break iterator. A shared
 * walker hands each decoded code point, or a negative value for an ill-formed run, to a callback
 * together with its raw bytes. Lossy decoding, the white-space test and log escaping are built on
 * that walker, while trimming walks both ends itself and cutting counts grapheme clusters. Results
 * that are views point into the caller's text, so that text must outlive them.
 */
#include "base/text.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace vantiro {

namespace {

// Calls f(c, raw) for each code point in order. c is negative when U8_NEXT meets an ill-formed
// sequence, and raw is exactly the bytes it consumed, so all the raw pieces joined give back the
// input.
template <class F>
void each_code_point(std::string_view bytes, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  // ICU indexes with int32_t; longer texts are walked in slices at code point borders.
  size_t base = 0;
  while (base < bytes.size()) {
    const size_t left = bytes.size() - base;
    const int32_t length = static_cast<int32_t>(left > (1u << 30) ? (1u << 30) : left);
    int32_t i = 0;
    while (i < length) {
      int32_t start = i;
      UChar32 c;
      U8_NEXT(s + base, i, length, c);
      f(c, bytes.substr(base + static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    base += static_cast<size_t>(length);
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed sequences are copied byte for byte, and each ill-formed run becomes the three
  // bytes of U+FFFD, so the output may outgrow the reserve.
  each_code_point(bytes, [&](UChar32 c, std::string_view raw) {
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(raw);
    }
  });
  return out;
}

bool has_white_space(std::string_view text) {
  bool found = false;
  each_code_point(text, [&](UChar32 c, std::string_view) {
    if (c >= 0 && u_isUWhiteSpace(c)) found = true;
  });
  return found;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Texts too long for ICU's int32_t offsets come back untrimmed.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV is bounded by begin, so the backward walk never re-reads the leading white space
    // already skipped; an all-space text leaves begin at length and gives an empty view.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

namespace {

struct BreakFree {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct TextFree {
  void operator()(UText* t) const { utext_close(t); }
};

bool bidi_control(UChar32 c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string_view text_start(std::string_view text, size_t max_characters, size_t max_lines) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, TextFree> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakFree> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  // With a failure already set, ubrk_open does nothing, so this one check covers both opens; on
  // any ICU failure the whole text comes back uncut.
  if (U_FAILURE(status)) return text;
  ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) return text;
  // Over UTF-8 text the iterator's offsets are byte offsets.
  size_t characters = 0, lines = 1;
  int32_t start = ubrk_first(it.get());
  for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
    std::string_view cluster = text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
    // A cluster holding '\n' starts a new line (CR LF is one cluster). Once max_lines lines are
    // counted, the cut falls before that cluster, so the break is left out: "ab\ncd" with
    // max_lines 1 gives "ab".
    if (cluster.find('\n') != std::string_view::npos) {
      if (lines == max_lines) return text.substr(0, static_cast<size_t>(start));
      ++lines;
    }
    // The line-break cluster also counts as a character. max_characters 0 cuts before the first
    // cluster and gives an empty view.
    if (characters == max_characters) return text.substr(0, static_cast<size_t>(start));
    ++characters;
  }
  return text;
}

std::string text_start_marked(std::string_view text, size_t max_characters, size_t max_lines) {
  std::string_view start = text_start(text, max_characters, max_lines);
  // text_start answers only a prefix of text, so an equal size means nothing was cut.
  if (start.size() == text.size()) return std::string(text);
  std::string_view kept = trim_unicode_space(start);
  // end is measured from start, so only trailing white space is dropped: "hello world" cut at 6
  // characters is "hello ", which becomes "hello…". A cut that is all white space leaves just "…".
  const size_t end = kept.empty() ? 0 : static_cast<size_t>(kept.data() + kept.size() - start.data());
  return std::string(start.substr(0, end)) + "\xE2\x80\xA6";
}

std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  // The order of the branches matters: \n, \r and \t are caught before the general C0 test. The
  // backslash is doubled so that an escape in the output cannot be confused with text from the
  // input.
  each_code_point(text, [&](UChar32 c, std::string_view raw) {
    if (c < 0) {
      for (unsigned char b : raw) {
        std::snprintf(buf, sizeof buf, "\\x%02X", b);
        out += buf;
      }
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || bidi_control(c)) {
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(raw);
    }
  });
  return out;
}

}  // namespace vantiro
