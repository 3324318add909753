// The secrets file parser: any bytes must parse without a fault, every entry must come
// from one line split at its first "=", and lookups must agree with the entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantiro::local;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Secrets secrets = parse_secrets(text);
  const auto lines = split_env_lines(text);
  if (secrets.entries.size() > lines.size()) std::abort();
  size_t total = 0;
  for (std::string_view line : lines) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    total += line.size();
  }
  if (total > text.size()) std::abort();
  for (const auto& [key, value] : secrets.entries) {
    if (key.find('=') != std::string::npos) std::abort();
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    const std::string found = secret_value(secrets, key);
    // The first entry with the key wins; it may differ from this one only for a repeat.
    bool seen_before = false;
    for (const auto& [k, v] : secrets.entries) {
      if (k == key) {
        if (v != found) std::abort();
        seen_before = true;
        break;
      }
    }
    if (!seen_before) std::abort();
  }
  for (std::string_view key : kSecretKeys) (void)secret_value(secrets, key);
  return 0;
}
