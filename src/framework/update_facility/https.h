#pragma once
// HTTPS downloads into memory through libcurl, bounded in size and time.

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"

namespace vantiro::fw {

struct HttpsLimits {
  size_t max_bytes = 1 << 20;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  // An answer slower than this many bytes a second for `low_speed_time` is given up.
  long low_speed_bytes = 512;
  std::chrono::seconds low_speed_time{20};
};

struct HttpsOptions {
  HttpsLimits limits;
  std::string user_agent;
  // When set, the only certificate authority trusted (a PEM file); else the system's.
  std::optional<std::string> ca_file;
};

// GETs an https address and answers the body of a 2xx answer. Redirects are followed, to
// https addresses only.
Result<std::string> https_get(const std::string& url, const HttpsOptions& options);

}  // namespace vantiro::fw
