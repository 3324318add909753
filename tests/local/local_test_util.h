#pragma once
// Helpers shared by the local runtime tests.

#include <filesystem>
#include <string>

namespace vantiro::local::testing {

// A fresh folder under the temporary folder (name may hold a space), removed by its owner.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantiro-t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void put_file(const std::filesystem::path& path, const std::string& data);
std::string sha256_hex(const std::string& data);

}  // namespace vantiro::local::testing
