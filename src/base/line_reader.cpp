#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"

namespace vantiro {

namespace {

// The first offset from `cut` on that is not a UTF-8 continuation byte.
size_t character_start(const std::string& line, size_t cut) {
  while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
  return cut;
}

}  // namespace

Result<LineReader::Got> LineReader::next(std::string& line) {
  line.clear();
  if (ended_) return end();
  bool dropping = false;  // Skip: the rest of an overlong line is being read
  for (;;) {
    if (pos_ == len_) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) error_ = errno_text(errno);
        ended_ = true;
        if (dropping) return Got::TooLong;
        if (line.empty()) return end();
        return finish(line);
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buffer_.data() + pos_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : len_ - pos_;
    if (!dropping) line.append(start, take);
    pos_ += take + (newline != nullptr ? 1 : 0);
    // One byte more may be the "\r" before the line feed.
    if (!dropping && over(line.size(), 1)) {
      switch (overlong_) {
        case Overlong::Stop:
          line.clear();
          ended_ = true;
          return Got::TooLong;
        case Overlong::Skip:
          dropping = true;
          line.clear();
          break;
        case Overlong::KeepTail:
          // The front goes in large steps, so that a long line costs linear time; what is
          // kept begins on a character, with room for a "\r" that finish() drops.
          if (over(line.size(), max_line_)) line.erase(0, character_start(line, line.size() - max_line_ - 1));
          break;
      }
    }
    if (newline != nullptr) {
      if (dropping) return Got::TooLong;
      return finish(line);
    }
  }
}

LineReader::Got LineReader::finish(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!over(line.size(), 0)) return Got::Line;
  switch (overlong_) {
    case Overlong::Stop:
      ended_ = true;
      break;
    case Overlong::Skip:
      break;
    case Overlong::KeepTail:
      line.erase(0, character_start(line, line.size() - max_line_));
      return Got::Line;
  }
  line.clear();
  return Got::TooLong;
}

Result<LineReader::Got> LineReader::end() {
  if (error_) return fail(*std::exchange(error_, std::nullopt));
  return Got::End;
}

}  // namespace vantiro
