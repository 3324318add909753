#pragma once
// The application's identity and build-time configuration.

#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"

namespace vantiro::config {

inline constexpr std::string_view kProductName = "Vantiro";
inline constexpr std::string_view kVersion = "0.5.77";
inline constexpr std::string_view kIdentifier = "com.norvale.vantiro";
inline constexpr std::string_view kDescription = "Vantiro \xE2\x80\x94 billing, stock and books";
inline constexpr std::string_view kShortName = "vantiro";

// The built-in address of the hosted service.
std::string default_cloud_url();
// The three https origins of the hosted service whose pages may call the page commands.
std::vector<std::string> remote_origins();
// The maker's name and notice.
std::string maker();
std::string maker_notice();

// Assembles the application context; its permission table grants `page_commands`, the
// application's own page commands (the names of its command table; none for a program that
// dispatches none). A value that does not parse is a programming error and ends the process.
fw::AppContext build_context(const std::vector<std::string_view>& page_commands);

}  // namespace vantiro::config
