#pragma once
// Font subsetting of finished PDFs. The web engine's PDF writer embeds every TrueType face
// whole (about 700 KB for a DejaVu face), once for each font resource it makes, although a
// document draws a few dozen glyphs of each. `subset_pdf_fonts` rewrites such a PDF so that
// each distinct font program is embedded once, cut down to the glyphs that the pages draw;
// the text's codes, widths and ToUnicode maps stay as they were, so text extraction,
// searching, links and metadata are unchanged.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantiro::docrender {

struct SubsetReport {
  std::vector<uint8_t> pdf;   // the rewritten document
  size_t font_programs = 0;   // distinct font programs subset
  size_t fonts_left = 0;      // embedded fonts left as they were (not a kind we subset)
};

// Subsets the embedded CID TrueType fonts (Identity-H, the form the engine writes) of `pdf`.
// Fonts of other kinds (Type 3 bitmap fonts, CFF, simple fonts) are left as they are. An
// error sentence when the document cannot be read or a font cannot be subset; the caller
// then keeps the document it had.
Result<SubsetReport> subset_pdf_fonts(std::span<const uint8_t> pdf);

}  // namespace vantiro::docrender
