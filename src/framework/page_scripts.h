#pragma once
// The page scripts of the framework's facilities, for the context's global scripts.

#include <string_view>

namespace vantiro::fw {

// The opener's script: link clicks that ask for a new window (target "_blank", or Control or
// Shift held) on http, https, mailto and tel addresses go to the opener's open-address command
// ("plugin:opener|open_url" with the argument object { url }) instead of the web view.
std::string_view opener_page_script() noexcept;

}  // namespace vantiro::fw
