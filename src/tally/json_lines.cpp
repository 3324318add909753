#include "tally/json_lines.h"

#include <cerrno>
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

Result<LineReader::Got> LineReader::next(std::string& line) {
  auto too_long = [this]() -> Result<Got> {
    overlong_ = true;
    return fail("The line is longer than the reader takes.");
  };
  line.clear();
  for (;;) {
    if (start_ < end_) {
      const char* data = buffer_ + start_;
      const size_t size = end_ - start_;
      const void* feed = std::memchr(data, '\n', size);
      if (feed != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(feed) - data);
        line.append(data, n);
        start_ += n + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > max_line_) return too_long();
        return Got::Line;
      }
      line.append(data, size);
      start_ = end_ = 0;
      // One byte more may be the carriage return before the line feed.
      if (line.size() > max_line_ && line.size() - max_line_ > 1) {
        return too_long();
      }
    }
    if (eof_) {
      // The last line had no line feed.
      if (line.size() > max_line_) return too_long();
      return line.empty() ? Got::End : Got::Line;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    start_ = 0;
    end_ = static_cast<size_t>(n);
  }
}

}  // namespace vantiro::tally
