#include "framework/page_scripts.h"

#include "framework/embedded_scripts.h"

namespace vantiro::fw {

std::string_view opener_page_script() noexcept { return embedded::opener_page_js_text(); }

}  // namespace vantiro::fw
