#pragma once
// Connector output read as lines of JSON: each line is one complete JSON text (white space
// around it allowed, nothing after the value), at most 127 levels of nested arrays and
// objects, and a key repeated in an object keeps its last value. Values are written again
// compactly with object keys in ascending byte order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantiro::tally {

inline constexpr size_t kMaxLineDepth = 127;

// The value of one line, already trimmed; nothing when it is not one complete JSON text
// (empty, plain text, a value followed by more, nested 128 levels or deeper). The text must
// be valid UTF-8; a string holding an ill-formed sequence does not parse.
std::optional<nlohmann::json> parse_json_line(std::string_view trimmed);

// The last line of the text that is a JSON object. Lines end at "\n" (a "\r" before it is
// dropped), each is trimmed of Unicode white space before it is parsed.
std::optional<nlohmann::json> read_last_json_object(std::string_view text);

}  // namespace vantiro::tally
