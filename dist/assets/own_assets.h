#pragma once
// The files the application carries inside itself: its two own pages, the script that runs
// at the start of every page of window "main", and the default icon of its windows.

#include <span>
#include <string_view>

namespace vantiro::assets {

struct Asset {
  std::string_view path;    // as served on the application's own origin, e.g. "/starting.html"
  std::string_view brotli;  // the page's HTML, Brotli-compressed (RFC 7932)
};

// "/index.html" and "/starting.html", in that order.
std::span<const Asset> own_pages() noexcept;

// The page initialisation script as UTF-8 text. Its data() is NUL-terminated.
std::string_view reconnect_script() noexcept;

// 32 x 32 pixels, 8-bit RGBA, rows top to bottom, not premultiplied: 4096 bytes.
std::span<const unsigned char> default_window_icon_rgba() noexcept;

}  // namespace vantiro::assets
