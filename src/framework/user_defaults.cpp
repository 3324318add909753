#include "framework/user_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantiro::fw {

namespace {

nlohmann::ordered_json read_store(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return nlohmann::ordered_json::object();
  return j;
}

}  // namespace

Status UserDefaults::set_bools(const std::vector<std::pair<std::string, bool>>& values) const {
  auto store = read_store(file_);
  for (const auto& [key, value] : values) store[key] = value;
  std::error_code ec;
  auto parent = std::filesystem::path(file_).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  // Written whole beside the store, then moved over it, so a crash never leaves half a file.
  std::string tmp = file_ + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("The user defaults cannot be written: " + std::string(std::strerror(errno)) + ".");
  std::string text = store.dump(2) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("The user defaults cannot be written: " + std::string(std::strerror(errno)) + ".");
  }
  return {};
}

Result<bool> UserDefaults::get_bool(std::string_view key) const {
  auto store = read_store(file_);
  auto it = store.find(std::string(key));
  if (it == store.end() || !it->is_boolean()) return fail("The user default is not set.");
  return it->get<bool>();
}

}  // namespace vantiro::fw
