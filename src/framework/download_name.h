#pragma once
// The file name a download may use on disk.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantiro::fw {

// The longest file name, in bytes, that the common file systems take (NAME_MAX).
inline constexpr size_t kFileNameMaxBytes = 255;

// The last component of the name a server or page suggests, so that "../x", "a/b", "a\\b" or
// "/etc/x" can never name a place outside the download folder; control characters (C0, DEL,
// C1) are dropped, and a name longer than `max_bytes` is cut to fit, keeping its extension
// and never splitting a UTF-8 sequence. "download" when nothing usable is left ("", ".",
// "..", "/").
std::string download_file_name(std::string_view suggested, size_t max_bytes = kFileNameMaxBytes);

// `name` with " (n)" put before its extension ("notes (2).txt"), cut to fit `max_bytes` the
// same way.
std::string numbered_file_name(std::string_view name, int n, size_t max_bytes = kFileNameMaxBytes);

}  // namespace vantiro::fw
