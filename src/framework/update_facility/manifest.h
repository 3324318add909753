#pragma once
// The release manifest that an update endpoint serves: one JSON object
//   {"version": "0.5.78", "notes": "...", "pub_date": "2026-12-16T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64 of the .minisig file>"}}}
// "notes" and "pub_date" may be missing or null; "platforms" must name at least one platform.
// The version is a semantic version of at most kMaxVersionBytes.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/update_facility/semver.h"

namespace vantiro::fw {

// The platform key of this build's packages.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Manifests larger than this are refused before they are parsed.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
// Versions longer than this are refused: no release needs more, and the offer shows it.
inline constexpr size_t kMaxVersionBytes = 256;
// The manifest is not signed: its text that a refusal quotes is cut to a start this long
// (characters, lines), with an ellipsis.
inline constexpr size_t kQuotedCharacters = 80;
inline constexpr size_t kQuotedLines = 3;

struct ReleasePackage {
  std::string url;        // https only
  std::string signature;  // the text of the minisign signature file, decoded from Base64
};

struct ReleaseManifest {
  std::string version_text;
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleasePackage, std::less<>> platforms;
};

Result<ReleaseManifest> parse_manifest(std::string_view json);

// Whether the text is an RFC 3339 date and time ("2026-12-16T09:00:00Z", "...+05:30").
bool is_rfc3339(std::string_view text);

// Whether the address parses as an https address with a host.
bool is_https_url(std::string_view text);

}  // namespace vantiro::fw
