/*
 * Forwards both printing text helpers unchanged to their base counterparts, adding no behaviour.
 */
#include "printing/text.h"

#include "base/text.h"

namespace vantiro::printing {

std::string utf8_lossy(std::string_view bytes) { return vantiro::lossy_utf8(bytes); }

std::string_view trim_unicode_space(std::string_view text) { return vantiro::trim_unicode_space(text); }

}  // namespace vantiro::printing
