// The release manifest parser and the version parser: any bytes give a manifest or one
// error sentence, never a fault; a parsed version writes back to the text it came from and
// ranks equal to itself; every package address is https.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update_facility/manifest.h"
#include "framework/update_facility/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantiro::fw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_manifest(text);
  if (m) {
    if (m->version.text() != m->version_text) std::abort();
    if (m->platforms.empty()) std::abort();
    for (const auto& [name, p] : m->platforms) {
      if (!is_https_url(p.url)) std::abort();
    }
  } else if (m.error().empty()) {
    std::abort();
  }
  if (auto v = parse_semver(text)) {
    if (v->text() != text || compare_semver(*v, *v) != 0) std::abort();
    auto w = parse_semver("1.0.0-alpha");
    if (compare_semver(*v, *w) != -compare_semver(*w, *v)) std::abort();
  }
  return 0;
}
