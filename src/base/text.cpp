#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vantiro {

namespace {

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
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace vantiro
