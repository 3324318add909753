#pragma once
// Byte text seen as Unicode: lossy decoding, white-space tests, cutting at character
// boundaries and making text from outside safe for a log line.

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

// The start of the text: at most `max_characters` user-perceived characters (grapheme
// clusters, so an accent or a joined emoji stays with its letter) and at most `max_lines`
// lines (the line break after the last line kept is left out); the whole text when it is no
// longer. Ill-formed bytes count as one character each.
std::string_view text_start(std::string_view text, size_t max_characters, size_t max_lines);

// The start that `text_start` cuts, marked as cut: without the white space it ends in, and
// with "…" after it. The whole text, unchanged, when it is no longer than the limits.
std::string text_start_marked(std::string_view text, size_t max_characters, size_t max_lines);

// The text for one line of a log, so that text from outside can neither end the line nor
// steer a terminal: line feed, carriage return and tab as \n, \r and \t, the other control
// characters (C0 and DEL as \xHH; C1, the line and paragraph separators and the bidirectional
// controls as \u{HHHH}), each ill-formed byte as \xHH and the backslash itself as \\.
std::string log_safe(std::string_view text);

}  // namespace vantiro
