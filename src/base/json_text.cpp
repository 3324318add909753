#include "base/json_text.h"

#include <string>

namespace vantiro {

size_t json_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest >= limit) return deepest;
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<nlohmann::json> parse_json_text(std::string_view text, size_t max_depth) {
  if (json_depth(text, max_depth + 1) > max_depth) {
    return fail("The arguments nest deeper than " + std::to_string(max_depth) + " levels.");
  }
  // A raw NUL is never JSON, but the library's reader takes one for the end of the input, so
  // `{"a":1}` followed by a NUL and anything at all would be read as `{"a":1}`.
  if (text.find('\0') != std::string_view::npos) return fail("The arguments are not valid JSON.");
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("The arguments are not valid JSON.");
  return value;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantiro
