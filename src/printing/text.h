#pragma once
// Text helpers for what CUPS hands us: its strings are meant to be UTF-8 but nothing
// guarantees it, and printer descriptions typed by people carry stray white space.

#include <string>
#include <string_view>

namespace vantiro::printing {

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as Unicode recommends).
std::string utf8_lossy(std::string_view bytes);

// The text without leading and trailing characters of the Unicode White_Space property.
// Ill-formed bytes count as non-space and stay.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vantiro::printing
