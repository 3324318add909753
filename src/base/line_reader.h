#pragma once
// Reading a descriptor (mostly a child's pipe) one line at a time through a fixed 8 KiB
// buffer, with a bound on the length of a line, so that memory stays bounded whatever the
// other end writes.
//
// A line ends at "\n"; the "\n" and a "\r" just before it are dropped, and so is a "\r" just
// before the end of the input (output cut off after it). The last bytes before the end count
// as a line too. The bound counts the bytes of a line without those.
//
// What a line over the bound becomes is the reader's one choice, made for its callers:
//   Stop      answered as TooLong, and nothing more is read: the rest of the input stays
//             unread (an import stops its events there and says why);
//   Skip      the rest of the line is read and dropped, TooLong is answered once its end (or
//             the end of the input) has come, and the next line follows (a sync's output
//             goes on after a line it leaves out);
//   KeepTail  answered as a Line of its last bytes: at most `max_line`, from the first
//             character boundary at or after the cut (a sync's error tail).
//
// A read error ends the input as its end does: the line so far is answered first, and then
// the error (the system error's text) in place of End. After End, Stop's TooLong or an error,
// every call answers End. Not thread-safe: one reader per descriptor, used by one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace vantiro {

class LineReader {
 public:
  enum class Overlong { Stop, Skip, KeepTail };
  enum class Got { Line, End, TooLong };

  // Reads `fd`, which stays the caller's (it is not closed here).
  LineReader(int fd, size_t max_line, Overlong overlong) : fd_(fd), max_line_(max_line), overlong_(overlong) {}

  // The next line into `line` (emptied first; it holds the line only when Line is answered).
  Result<Got> next(std::string& line);

 private:
  // Whether `size` bytes exceed the bound by more than `slack`.
  bool over(size_t size, size_t slack) const { return size > max_line_ && size - max_line_ > slack; }
  Got finish(std::string& line);
  Result<Got> end();

  int fd_;
  size_t max_line_;
  Overlong overlong_;
  std::array<char, 8192> buffer_{};
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
  std::optional<std::string> error_;  // a read error, answered in place of End
};

}  // namespace vantiro
