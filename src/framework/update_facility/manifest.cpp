/*
 * Turns the JSON text of a release manifest into a ReleaseManifest, or refuses it with a readable
 * message at the first rule it breaks. The checks run in a fixed order: size, JSON shape, version,
 * optional notes and date, then every platform entry. They rely on the local helpers for digit
 * runs, the RFC 3339 shape and https addresses, and on parse_semver and decode_base64_text. Any
 * manifest text echoed in an error goes through quoted_start, so the message stays short.
 */
#include "framework/update_facility/manifest.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/url.h"
#include "framework/update_facility/minisign.h"

namespace vantiro::fw {

namespace {

// True only when all n characters from position at are ASCII digits inside t. A run past the end
// gives false instead of being read, which lets is_rfc3339 test fields before it has checked the
// length.
bool digits(std::string_view t, size_t at, size_t n) {
  if (at + n > t.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Manifest text quoted in a sentence: its readable start.
std::string quoted_start(std::string_view text) { return text_start_marked(text, kQuotedCharacters, kQuotedLines); }

// A missing key and a JSON null both give an empty optional. Any other non-string is an error
// built from what: "notes are" gives "The release manifest's notes are not text."
Result<std::optional<std::string>> optional_text(const nlohmann::json& j, const char* key, const char* what) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("The release manifest's ") + what + " not text.");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
      (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
      !digits(t, 17, 2)) {
    return false;
  }
  // The shape test has already passed here, so the text has at least 20 characters and each
  // two-digit field is digits. A second of 60 is let through, as RFC 3339 allows a leap second.
  int month = (t[5] - '0') * 10 + (t[6] - '0'), day = (t[8] - '0') * 10 + (t[9] - '0');
  int hour = (t[11] - '0') * 10 + (t[12] - '0'), minute = (t[14] - '0') * 10 + (t[15] - '0');
  int second = (t[17] - '0') * 10 + (t[18] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  size_t i = 19;
  // An optional fraction after the seconds needs at least one digit: "…:00.Z" is refused and
  // "…:00.123Z" passes.
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  // The rest must be exactly a Z in either case, or a six-character offset such as "+05:30". For
  // "2026-12-16T09:00:00Z" the zone is the "Z" at index 19.
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
         digits(zone, 4, 2);
}

bool is_https_url(std::string_view text) {
  auto url = parse_url(text);
  return url && url->scheme() == "https" && !url->hostname().empty();
}

Result<ReleaseManifest> parse_manifest(std::string_view json) {
  // The size is checked before parsing, so an oversized body never reaches the JSON parser.
  if (json.size() > kMaxManifestBytes) return fail("The release manifest is larger than 1 MiB.");
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return fail("The release manifest is not valid JSON.");
  if (!j.is_object()) return fail("The release manifest is not a JSON object.");

  ReleaseManifest m;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return fail("The release manifest has no version.");
  m.version_text = version->get<std::string>();
  if (m.version_text.size() > kMaxVersionBytes) {
    return fail("The release manifest's version \"" + quoted_start(m.version_text) + "\" is longer than " +
                std::to_string(kMaxVersionBytes) + " bytes.");
  }
  auto parsed = parse_semver(m.version_text);
  if (!parsed) return fail("The release manifest's version \"" + quoted_start(m.version_text) + "\" is not a semantic version.");
  m.version = std::move(*parsed);

  auto notes = optional_text(j, "notes", "notes are");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_text(j, "pub_date", "publication date is");
  if (!date) return fail(date.error());
  // The date is only checked when present; a missing or null pub_date stays empty.
  if (*date && !is_rfc3339(**date)) return fail("The release manifest's publication date is not an RFC 3339 date.");
  m.pub_date = std::move(*date);

  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || platforms->empty()) {
    return fail("The release manifest names no platform packages.");
  }
  // Every entry is checked, not only this build's platform, so one bad entry refuses the whole
  // manifest. The signature is only Base64-decoded here; its minisign form is parsed when a
  // package is verified.
  for (const auto& [name, entry] : platforms->items()) {
    const std::string where = "The release manifest's package for " + quoted_start(name);
    if (!entry.is_object()) return fail(where + " is not a JSON object.");
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) return fail(where + " has no address.");
    if (!is_https_url(url->get<std::string>())) return fail(where + " is not at an https address.");
    auto signature = entry.find("signature");
    if (signature == entry.end() || !signature->is_string()) return fail(where + " has no signature.");
    auto text = decode_base64_text(signature->get<std::string>());
    if (!text) return fail(where + " has a signature that is not Base64 text.");
    m.platforms.emplace(name, ReleasePackage{url->get<std::string>(), std::move(*text)});
  }
  return m;
}

}  // namespace vantiro::fw
