#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vantiro {

void fatal(std::string_view message) {
  // One write keeps the line whole when several threads die at once.
  std::string line(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(1);
}

}  // namespace vantiro
