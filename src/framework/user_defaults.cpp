/*
 * Keeps named booleans in a JSON object file. Every call reads the whole file again, and set_bools
 * writes it back whole with the new values merged in.
 */
#include "framework/user_defaults.h"

#include "base/files.h"


#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vantiro::fw {

namespace {

nlohmann::ordered_json read_store(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing file, bad JSON or a non-object all read as an empty store, so the next set_bools
  // replaces such a file with only its own keys.
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return nlohmann::ordered_json::object();
  return j;
}

}  // namespace

Status UserDefaults::set_bools(const std::vector<std::pair<std::string, bool>>& values) const {
  if (file_.empty()) return fail("The user defaults cannot be written: there is no home folder.");
  auto store = read_store(file_);
  // ordered_json keeps the stored keys in file order. A key repeated in values ends with its last
  // value.
  for (const auto& [key, value] : values) store[key] = value;
  auto parent = std::filesystem::path(file_).parent_path();
  if (!parent.empty()) (void)create_folders(parent);
  // Written whole beside the store, then moved over it, so a crash never leaves half a file.
  if (auto written = write_file_atomic(file_, store.dump(2) + "\n", 0600); !written) {
    return fail("The user defaults cannot be written: " + written.error() + ".");
  }
  return {};
}

Result<bool> UserDefaults::get_bool(std::string_view key) const {
  auto store = read_store(file_);
  auto it = store.find(std::string(key));
  // A key holding a non-boolean reads as not set, the same as a missing key.
  if (it == store.end() || !it->is_boolean()) return fail("The user default is not set.");
  return it->get<bool>();
}

}  // namespace vantiro::fw
