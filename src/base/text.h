#pragma once
// Byte text seen as Unicode: lossy decoding and white-space tests.

#include <string>
#include <string_view>

namespace vantiro {

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the UTF-8 text holds a character with the Unicode White_Space property (space,
// tab, the line breaks, no-break space, the other space characters). Ill-formed bytes count
// as U+FFFD, which is not white space.
bool has_white_space(std::string_view text);

// The text without leading and trailing characters of the Unicode White_Space property.
// Ill-formed bytes count as non-space and stay.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace vantiro
