#pragma once
// Semantic versions (semantic versioning 2.0.0): the configured version of the application and
// the versions of the releases that the update facility is offered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantiro::fw {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release part, without the '-'
  std::string build;  // build part, without the '+'
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" in its strict form: no leading "v", no leading
// zeros, no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a comes before b, zero when they rank equal (the build part is
// ignored), positive when a comes after b.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vantiro::fw
