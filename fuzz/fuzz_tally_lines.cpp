// Connector output as the Tally link reads it: the last object line of a listing, and the
// event each output line of an import becomes. Every answer must be compact JSON that
// parses back to the same value; nothing may crash or recurse without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/unicode.h"
#include "tally/import.h"
#include "tally/json_lines.h"

namespace {

void check_round_trip(const std::string& text) {
  auto again = nlohmann::json::parse(text, nullptr, false);
  if (again.is_discarded() || again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) != text) {
    std::fprintf(stderr, "not compact JSON that parses back: %s\n", text.substr(0, 200).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = vantiro::lossy_utf8(bytes);
  if (auto object = vantiro::tally::read_last_json_object(text)) {
    if (!object->is_object()) std::abort();
    check_round_trip(object->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!vantiro::is_valid_utf8(line)) break;  // the forwarder stops here
    const std::string_view trimmed = vantiro::trim_unicode_space(line);
    if (!trimmed.empty()) check_round_trip(vantiro::tally::import_event_text(trimmed));
    start = end + 1;
  }
  return 0;
}
