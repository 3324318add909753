// The saved sync settings reader: any bytes must read without a fault; whatever it accepts
// is one JSON text, and writing the settings again reads back as the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally/sync_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantiro::tally;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = deserialize_sync_config(bytes);
  if (!read) {
    if (read.error() != kSyncConfigNotJson && read.error() != kSyncConfigNotSettings) std::abort();
    return 0;
  }
  if (bytes.find('\0') != std::string_view::npos) std::abort();
  if (!nlohmann::json::accept(bytes.begin(), bytes.end())) std::abort();
  auto again = deserialize_sync_config(serialize_sync_config(*read));
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
