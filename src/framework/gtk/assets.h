#pragma once
#include "base/result.h"
#include "framework/app.h"

namespace vantiro::fw::gtk {

// Prepares the shared web context: the asset scheme, spell checking off, the default window
// icon and the download hook.
Status init_web_context(App app);

// Decompresses a Brotli stream.
Result<std::string> brotli_decode(std::string_view compressed);

}  // namespace vantiro::fw::gtk
