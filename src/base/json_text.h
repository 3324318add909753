#pragma once
// JSON text: reading what a page or another program sent, with a bound on nesting (writing or
// freeing a value recurses once per level, so a deep value must be refused before parsing),
// and writing a value as compact text without the writer's exception.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vantiro {

// The nesting depth of a JSON text (arrays and objects; strings are skipped); stops counting
// once `limit` is reached.
size_t json_depth(std::string_view text, size_t limit);

// Parses one JSON text nesting at most `max_depth` levels. The failure sentences are
// "The arguments nest deeper than N levels." and "The arguments are not valid JSON."
Result<nlohmann::json> parse_json_text(std::string_view text, size_t max_depth);

// The value as compact JSON text (no white space between tokens; a json object's keys in
// ascending byte order, an ordered_json's in the order they were put in). The library's own
// dump() throws on a string that is not UTF-8, which an answer built from a system error's
// text or from another program's output may hold; here each ill-formed byte of such a string
// is written as U+FFFD instead, so writing never fails.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace vantiro
