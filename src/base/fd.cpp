#include "base/fd.h"

#include <cstring>

namespace vantiro {

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r: answers a pointer that may or may not be `buffer`.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : "error " + std::to_string(err);
}

}  // namespace vantiro
