/*
 * Checks that bytes are well-formed UTF-8 with ICU's U8_NEXT, and reads environment variables only
 * when their values pass that check.
 */
#include "base/unicode.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

namespace vantiro {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  // Texts longer than INT32_MAX bytes cannot be indexed by U8_NEXT and count as invalid; the empty
  // text is valid.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> env_unicode(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace vantiro
