#pragma once
// Connector output read as lines of JSON: each line is one complete JSON text (white space
// around it allowed, nothing after the value), at most 127 levels of nested arrays and
// objects, and a key repeated in an object keeps its last value. Values are written again
// compactly with object keys in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/result.h"

namespace vantiro::tally {

inline constexpr size_t kMaxLineDepth = 127;

// The value of one line, already trimmed; nothing when it is not one complete JSON text
// (empty, plain text, a value followed by more, nested 128 levels or deeper). The text must
// be valid UTF-8; a string holding an ill-formed sequence does not parse.
std::optional<nlohmann::json> parse_json_line(std::string_view trimmed);

// The last line of the text that is a JSON object. Lines end at "\n" (a "\r" before it is
// dropped), each is trimmed of Unicode white space before it is parsed.
std::optional<nlohmann::json> read_last_json_object(std::string_view text);

// Reads a descriptor one line at a time through a fixed 8 KiB buffer. A line grows in the
// caller's string up to `max_line` bytes; the line feed and a carriage return before it are
// dropped. Not thread-safe; one reader per descriptor.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_line = SIZE_MAX) : fd_(fd), max_line_(max_line) {}

  enum class Got { Line, End };
  // The next line into `line`. End: the descriptor ended (a last line without a line feed
  // is still answered as a Line first). A read error, or a line longer than `max_line`, is
  // an error.
  Result<Got> next(std::string& line);
  // Whether the last error was a line longer than `max_line` (not a read error).
  bool overlong() const { return overlong_; }

 private:
  int fd_;
  size_t max_line_;
  bool overlong_ = false;
  char buffer_[8192];
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace vantiro::tally
