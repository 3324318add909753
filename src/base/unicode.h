#pragma once
// Unicode text helpers over ICU.

#include <optional>
#include <string>
#include <string_view>

namespace vantiro {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The value of an environment variable when it is set and valid UTF-8; nothing otherwise.
// A variable set to the empty text answers the empty text.
std::optional<std::string> env_unicode(const char* name);

}  // namespace vantiro
