#pragma once
// The application's own user defaults: a small per-user store of named booleans. On Linux it
// is a JSON file in the application's configuration folder; writing never reads anything back
// for the caller and a failed write is silent, as the platform store it stands for is.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantiro::fw {

class UserDefaults {
 public:
  explicit UserDefaults(std::string file) : file_(std::move(file)) {}
  // Sets each key to the given value, keeping every other key of the store.
  Status set_bools(const std::vector<std::pair<std::string, bool>>& values) const;
  // Reads one key back (tests, diagnostics); an error when missing or unreadable.
  Result<bool> get_bool(std::string_view key) const;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

}  // namespace vantiro::fw

namespace vantiro::fw {
// The application's own defaults store: "defaults.json" in its per-user configuration folder.
UserDefaults standard_user_defaults(const std::string& identifier);
}  // namespace vantiro::fw
