// Update packages installed over a small installed copy: any bytes are refused with an error
// sentence or installed, and nothing is ever written outside the installed copy's root.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "framework/update_facility/install.h"

namespace fs = std::filesystem;

namespace {

// The fuzzer's private folder, removed when the fuzzer exits.
struct Base {
  Base() {
    std::string pattern = (fs::temp_directory_path() / "vantiro-fuzz-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Base() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantiro::fw;
  static const Base folder;
  const fs::path& base = folder.path;
  const fs::path root = base / "root";
  fs::remove_all(root);
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share/vantiro/resources");
  std::ofstream(root / "bin/vantiro") << "old";
  const size_t outside_before = count_entries(base) - count_entries(root) - 1;

  InstallLayout layout{root, "vantiro", "vantiro", "com.norvale.vantiro"};
  auto ok = install_package(layout, std::span<const uint8_t>(data, size), "0.5.78");
  if (!ok && ok.error().empty()) std::abort();
  if (count_entries(base) - count_entries(root) - 1 != outside_before) std::abort();
  if (!fs::exists(root / "bin/vantiro")) std::abort();

  // Entry paths: a checked path never climbs out and is never absolute.
  const std::string_view name(reinterpret_cast<const char*>(data), size > 200 ? 200 : size);
  if (auto p = package_entry_path(name)) {
    // A part that is exactly ".." would climb out; "...x" is an ordinary name.
    if (p->starts_with('/')) std::abort();
    size_t start = 0;
    while (start <= p->size()) {
      size_t slash = p->find('/', start);
      if (slash == std::string::npos) slash = p->size();
      if (std::string_view(*p).substr(start, slash - start) == "..") std::abort();
      start = slash + 1;
    }
  }
  return 0;
}
