#include "framework/download_name.h"

namespace vantiro::fw {

std::string download_file_name(std::string_view suggested) {
  while (!suggested.empty() && (suggested.back() == '/' || suggested.back() == '\\')) suggested.remove_suffix(1);
  size_t cut = suggested.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? suggested : suggested.substr(cut + 1));
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

}  // namespace vantiro::fw
