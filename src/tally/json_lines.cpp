#include "tally/json_lines.h"

#include <cstring>

#include "base/json_text.h"
#include "base/text.h"

namespace vantiro::tally {

std::optional<nlohmann::json> parse_json_line(std::string_view trimmed) {
  // Only what can open a JSON value; this also refuses a byte order mark, which the parser
  // would skip.
  if (trimmed.empty()) return std::nullopt;
  const char first = trimmed.front();
  if (std::strchr("{[\"-0123456789tfn", first) == nullptr || first == '\0') return std::nullopt;
  // A raw NUL is never valid JSON, but the parser takes it for the end of its input.
  if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  auto value = parse_json_text(trimmed, kMaxLineDepth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<nlohmann::json> read_last_json_object(std::string_view text) {
  size_t end = text.size();
  // A final line feed makes no empty last line.
  if (end > 0 && text[end - 1] == '\n') --end;
  for (;;) {
    const size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_space(line);
    // A line that cannot open with "{" cannot be an object: skip it without parsing.
    if (!trimmed.empty() && trimmed.front() == '{') {
      if (auto value = parse_json_line(trimmed); value && value->is_object()) return value;
    }
    if (feed == std::string_view::npos) return std::nullopt;
    end = feed;
  }
}

}  // namespace vantiro::tally
