#include "printing/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vantiro::printing {

namespace {

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* s = bytes_of(bytes);
  // ICU indexes with int32_t. A text longer than that (never one from CUPS) is walked in
  // windows, and a sequence cut by a window's edge becomes U+FFFD like any other.
  size_t base = 0;
  while (base < bytes.size()) {
    const size_t window = std::min<size_t>(bytes.size() - base, INT32_MAX);
    const int32_t length = static_cast<int32_t>(window);
    int32_t i = 0;
    while (i < length) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s + base, i, length, c);
      if (c < 0) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(bytes.substr(base + static_cast<size_t>(start), static_cast<size_t>(i - start)));
      }
    }
    base += window;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return text;
  const uint8_t* s = bytes_of(text);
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

}  // namespace vantiro::printing
