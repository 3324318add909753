#include "tally/connector.h"

#include <sys/stat.h>

#include "base/text.h"
#include "base/url.h"
#include "config/settings.h"
#include "local/runtime_layout.h"

namespace vantiro::tally {

namespace fs = std::filesystem;

Result<ConnectorCommand> find_connector_in(const Result<std::string>& resource_dir,
                                           const EngineCheck& check) {
  if (!resource_dir) return fail(resource_dir.error());
  const fs::path engine = local::engine_program_path(*resource_dir);
  struct stat st;
  if (::stat(engine.c_str(), &st) != 0) return fail(std::string(kNoConnectorText));
  if (auto checked = check(engine); !checked) return fail(checked.error());
  return ConnectorCommand{.program = engine, .args = {"--tally-connector"}};
}

std::string_view sync_key_prefix() { return config::settings::kSyncKeyPrefix; }

bool is_valid_sync_key(std::string_view key) { return is_valid_sync_key(key, sync_key_prefix()); }

bool is_valid_sync_key(std::string_view key, std::string_view prefix) {
  if (key.size() < 5 || key.size() > 200) return false;
  if (prefix.size() != 5 || key.substr(0, 5) != prefix) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool is_allowed_server_url(std::string_view address) {
  // The address goes to the connector and into the settings exactly as given, so it must be
  // the same text for every reader: the URL parser drops outer white space, tabs and line
  // breaks and reads a backslash as "/" in http(s) addresses, where other readers do not. Credentials
  // would stand on the connector's command line, which every local user can read.
  if (has_control_character(address) || trim_unicode_space(address).size() != address.size() ||
      address.find('\\') != std::string_view::npos) {
    return false;
  }
  auto url = parse_url(address);
  if (!url) return false;
  if (!url->username().empty() || !url->password().empty()) return false;
  if (url->scheme() == "https") return true;
  if (url->scheme() != "http") return false;
  const std::string host = url->hostname();
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Status check_sync_settings(std::string_view key, std::string_view server, uint16_t port) {
  if (!is_valid_sync_key(key)) return fail(std::string(kBadSyncKeyText));
  if (!is_allowed_server_url(server)) return fail(std::string(kSyncServerRefusedText));
  if (port == 0) return fail(std::string(kBadTallyPortText));
  return {};
}

std::string tail_chars(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  // Walk back over 601 scalar values: every byte that is not a continuation byte starts one.
  size_t count = 0;
  size_t cut = trimmed.size();
  while (cut > 0 && count < kTailChars) {
    --cut;
    if ((static_cast<unsigned char>(trimmed[cut]) & 0xC0) != 0x80) ++count;
  }
  // `cut` sits on the first byte of the 601st character from the end, or at 0.
  return std::string(trimmed.substr(cut));
}

}  // namespace vantiro::tally
