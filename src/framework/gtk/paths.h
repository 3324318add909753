#pragma once
#include <string>

#include "framework/app.h"

namespace vantiro::fw::gtk {

// XDG locations for an application identifier; the resource folder beside the executable.
class XdgPaths final : public Paths {
 public:
  explicit XdgPaths(std::string identifier) : identifier_(std::move(identifier)) {}
  Result<std::string> resource_dir() const override;
  Result<std::string> app_data_dir() const override;
  Result<std::string> app_config_dir() const override;
  Result<std::string> temp_dir() const override;

 private:
  std::string identifier_;
};

}  // namespace vantiro::fw::gtk
