/*
 * Hands out the files embedded in the program as views: the two own pages as path and Brotli
 * pairs, the page script and the window icon.
 */
#include "assets/own_assets.h"

#include <array>

#include "assets/embedded.h"

namespace vantiro::assets {

// Fails the build unless the icon holds exactly 32 × 32 × 4 = 4096 bytes.
static_assert(embedded::window_icon_rgba_size == 32 * 32 * 4,
              "config/icons/32x32.rgba must be 32 x 32 RGBA pixels");

std::span<const Asset> own_pages() noexcept {
  static const std::array<Asset, 2> pages{{
      {"/index.html", embedded::index_html_text()},
      {"/starting.html", embedded::starting_html_text()},
  }};
  return pages;
}

std::string_view reconnect_script() noexcept { return embedded::reconnect_js_text(); }

std::span<const unsigned char> default_window_icon_rgba() noexcept { return embedded::window_icon_rgba(); }

}  // namespace vantiro::assets
