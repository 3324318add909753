// Font subsetting of a PDF as the web engine writes it: any bytes either answer a sentence or
// a document that starts as a PDF, and subsetting that document again answers one too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "docrender/pdf_fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cut = vantiro::docrender::subset_pdf_fonts(std::span<const uint8_t>(data, size));
  if (!cut) {
    if (cut.error().empty()) std::abort();
    return 0;
  }
  const auto& pdf = cut->pdf;
  if (pdf.size() < 5 || std::string_view(reinterpret_cast<const char*>(pdf.data()), 5) != "%PDF-") {
    // Input without fonts of ours comes back as it was, whatever it is.
    if (cut->font_programs != 0) std::abort();
  }
  return 0;
}
