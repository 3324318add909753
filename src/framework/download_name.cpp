#include "framework/download_name.h"

namespace vantiro::fw {

namespace {

// An extension longer than this is taken as part of the name: no real one is.
constexpr size_t kMaxExtensionBytes = 32;

// The text without control characters: C0 (NUL included), DEL, and C1 as UTF-8 (C2 80 to
// C2 9F). Other bytes pass unchanged.
std::string drop_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// At most `max` bytes of `text`, ending before a UTF-8 continuation byte.
std::string_view cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The name's stem, `suffix` and extension, the stem cut so that the whole fits `max_bytes`.
// The extension is the text from the last "." after the first character; one too long to
// keep beside the suffix counts as part of the stem.
std::string fit(std::string_view name, std::string_view suffix, size_t max_bytes) {
  std::string_view stem = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes &&
      name.size() - dot + suffix.size() < max_bytes) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  size_t room = max_bytes > suffix.size() + ext.size() ? max_bytes - suffix.size() - ext.size() : 0;
  std::string out(cut_utf8(stem, room));
  out += suffix;
  out += ext;
  return out;
}

}  // namespace

std::string download_file_name(std::string_view suggested, size_t max_bytes) {
  std::string clean = drop_controls(suggested);
  std::string_view s = clean;
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  size_t cut = s.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return fit(name, "", max_bytes);
}

std::string numbered_file_name(std::string_view name, int n, size_t max_bytes) {
  return fit(name, " (" + std::to_string(n) + ")", max_bytes);
}

}  // namespace vantiro::fw
