#pragma once
// Reading JSON text that a page or another program sent, with a bound on nesting: writing or
// freeing a value recurses once per level, so a deep value must be refused before parsing.

#include <cstddef>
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

}  // namespace vantiro
