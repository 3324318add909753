#pragma once
// The file name a download may use on disk.

#include <string>
#include <string_view>

namespace vantiro::fw {

// The last component of the name a server or page suggests, so that "../x", "a/b", "a\\b" or
// "/etc/x" can never name a place outside the download folder; "download" when nothing usable
// is left ("", ".", "..", "/").
std::string download_file_name(std::string_view suggested);

}  // namespace vantiro::fw
