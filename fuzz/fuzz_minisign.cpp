// minisign signature and key parsing, and verification against the test key: any bytes give
// an error sentence or (only for a real signature of the data) success, never a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/update_facility/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantiro::fw;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_minisign_key(text);
  static const auto key = parse_minisign_key("RWTurQE1dHLr+GXM53xn8StzuT3OTKyNyxMBddkinXAPrmPH3el0/BQl");
  if (!key) std::abort();
  auto sig = parse_minisign_signature(text);
  auto ok = verify_minisign(*key, text, std::span<const uint8_t>(data, size));
  // A signature file cannot sign itself: verifying it as its own data must fail.
  if (ok) std::abort();
  if (!sig && ok.error() != sig.error()) std::abort();
  return 0;
}
