#pragma once
// File names for rendered documents that are kept and opened.

#include <optional>
#include <string>
#include <string_view>

namespace vantiro::docrender {

// Keeps every character that is alphanumeric in the Unicode sense (a letter or a number of
// any script) and the six characters space - _ . ( ); every other character, and every byte
// that is not part of well-formed UTF-8, becomes one "-". As many characters as the input.
std::string sanitize_file_name(std::string_view text);

// The file name of an opened document: the sanitized name, trimmed, without any trailing
// ".pdf" (case-sensitive, repeated), "Vantiro document" when nothing is left, then ".pdf".
std::string pdf_file_name(const std::optional<std::string>& name);

}  // namespace vantiro::docrender
