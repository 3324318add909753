// The fonts of rendered documents: each program embedded once and cut to the glyphs drawn,
// with the text, the page count, the look of the pages, the links and the title as the web
// engine drew them; and documents whose fonts cannot be cut still answer a correct PDF.

#include <gtest/gtest.h>
#include <hb.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <cstring>
#include <set>

#include "docrender/pdf_fonts.h"
#include "docrender/render_document.h"
#include "framework/render_view.h"
#include "render_support.h"

namespace vantiro::docrender::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A multi-page invoice in the ways shops write them: regular and bold sans, a serif heading,
// a monospaced code, italic notes in grey, a coloured total, a link, a logo, a table.
std::string styled_invoice(int rows) {
  std::string body;
  char row[640];
  for (int i = 1; i <= rows; ++i) {
    std::snprintf(row, sizeof row,
                  "<tr><td>%d</td><td><b>Item %03d</b><div class=n>Lot L-%03d, keep dry</div></td>"
                  "<td class=code>SKU-%05d</td><td>%d.25</td></tr>",
                  i, i, i, i * 7, i * 3);
    body += row;
  }
  return "<!doctype html><html><head><meta charset=utf-8><title>Invoice 7/2025</title><style>"
         "body{font:13px/1.35 'DejaVu Sans',sans-serif;margin:28px;color:#222}"
         "h1{font-family:'DejaVu Serif',serif;color:#0a3d62} .n{color:#777;font-style:italic;font-size:.85em}"
         ".code{font-family:'DejaVu Sans Mono',monospace} .total{color:#c0392b;font-weight:bold;font-size:18px}"
         "table{width:100%;border-collapse:collapse} td{border-bottom:1px solid #ddd;padding:5px}"
         "</style></head><body>"
         "<svg width=60 height=60><circle cx=30 cy=30 r=28 fill='#0a3d62'/><text x=14 y=38 fill=white>AT</text></svg>"
         "<h1>Asha Traders — Invoice 7/2025</h1><p>Pay online at <a href='https://pay.shop.example/7-2025'>"
         "pay.shop.example</a></p><table>" + body + "</table><p class=total>Total due: ₹ 9,876.50</p></body></html>";
}

// The PDF exactly as the web engine wrote it, through the render view alone.
std::vector<uint8_t> drawn_pdf(const std::string& html, uint64_t key) {
  const fs::path out = private_root() / ("out/drawn-" + std::to_string(key) + ".pdf");
  auto [sender, receiver] = fw::make_render_reply();
  auto job = std::make_shared<fw::RenderJob>(fw::RenderJob{std::move(sender), html, out.string(), key});
  test_app().post([job] { fw::start_render_job(test_app(), std::move(*job)); });
  Status drawn = wait_for_render(std::move(receiver));
  test_app().post([key] { fw::close_render_job(test_app(), key); });
  EXPECT_TRUE(drawn) << drawn.error();
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> answered_pdf(const std::string& html) {
  auto answer = render_document_wait(test_app(), RenderArgs{html, "bytes", std::nullopt, std::nullopt});
  EXPECT_TRUE(answer) << answer.error();
  return answer ? std::move(*answer) : std::vector<uint8_t>{};
}

struct Program {
  std::string base_font;
  std::string bytes;
  unsigned glyphs = 0;
};

// Every embedded font program of a PDF.
std::vector<Program> programs_of(const std::vector<uint8_t>& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("pdf", reinterpret_cast<const char*>(pdf.data()), pdf.size());
  std::vector<Program> out;
  std::set<QPDFObjGen> seen;  // a program that several fonts share counts once
  for (auto& obj : q.getAllObjects()) {
    if (!obj.isDictionary() || !obj.getKey("/Type").isNameAndEquals("/FontDescriptor")) continue;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      auto stream = obj.getKey(key);
      if (!stream.isStream() || !seen.insert(stream.getObjGen()).second) continue;
      auto data = stream.getStreamData(qpdf_dl_generalized);
      Program p;
      p.base_font = obj.getKey("/FontName").isName() ? obj.getKey("/FontName").getName() : "";
      p.bytes.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      hb_blob_t* blob = hb_blob_create(p.bytes.data(), static_cast<unsigned>(p.bytes.size()), HB_MEMORY_MODE_READONLY,
                                       nullptr, nullptr);
      hb_face_t* face = hb_face_create(blob, 0);
      p.glyphs = hb_face_get_glyph_count(face);
      hb_face_destroy(face);
      hb_blob_destroy(blob);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Pixels that differ (by more than a tenth of the range) between the pages of two PDFs
// rasterised at 60 dpi, and the pixels compared.
std::pair<long, long> differing_pixels(const fs::path& a, const fs::path& b, int pages) {
  long differing = 0;
  long total = 0;
  for (int page = 1; page <= pages; ++page) {
    const std::string n = std::to_string(page);
    const fs::path pa = a.string() + "-" + n;
    const fs::path pb = b.string() + "-" + n;
    run_command({"pdftoppm", "-r", "60", "-f", n, "-l", n, "-singlefile", "-png", a.string(), pa.string()});
    run_command({"pdftoppm", "-r", "60", "-f", n, "-l", n, "-singlefile", "-png", b.string(), pb.string()});
    auto out = run_command({"compare", "-metric", "AE", "-fuzz", "10%", pa.string() + ".png", pb.string() + ".png", "null:"});
    differing += std::stol(out.out_and_err());
    total += std::stol(run_command({"identify", "-format", "%[fx:w*h]", pa.string() + ".png"}).out);
  }
  return {differing, total};
}

TEST(DocumentFonts, MultiPageInvoiceKeepsItsTextPagesAndLookWithSubsetFonts) {
  const std::string html = styled_invoice(120);
  const auto before = drawn_pdf(html, 2000001);
  const auto after = answered_pdf(html);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  const fs::path pb = save_pdf(before, "fonts-drawn");
  const fs::path pa = save_pdf(after, "fonts-subset");

  // Text, rows and pages as drawn.
  const int pages = pdf_pages(pb);
  EXPECT_GT(pages, 2);
  EXPECT_EQ(pdf_pages(pa), pages);
  const std::string text = pdf_text(pa);
  EXPECT_EQ(text, pdf_text(pb));
  char item[64];
  for (int i = 1; i <= 120; ++i) {
    for (const char* pattern : {"Item %03d", "Lot L-%03d, keep dry", "SKU-%05d"}) {
      std::snprintf(item, sizeof item, pattern, std::strcmp(pattern, "SKU-%05d") == 0 ? i * 7 : i);
      EXPECT_NE(text.find(item), std::string::npos) << item;
    }
  }
  EXPECT_NE(text.find("Total due: ₹ 9,876.50"), std::string::npos);
  EXPECT_NE(text.find("Asha Traders — Invoice 7/2025"), std::string::npos);

  // Each program once, cut to what the pages draw (the invoice draws well under 150 glyphs
  // of any face; the whole faces hold thousands).
  const auto drawn_programs = programs_of(before);
  const auto programs = programs_of(after);
  ASSERT_FALSE(programs.empty());
  std::set<std::string> distinct;
  size_t whole_glyphs = 0;
  for (const auto& p : drawn_programs) whole_glyphs = std::max<size_t>(whole_glyphs, p.glyphs);
  EXPECT_GT(whole_glyphs, 1000u);
  for (const auto& p : programs) {
    EXPECT_TRUE(distinct.insert(p.bytes).second) << p.base_font << " is embedded twice";
    EXPECT_LT(p.glyphs, 150u) << p.base_font;
    EXPECT_LT(p.bytes.size(), 40000u) << p.base_font;
  }
  std::set<std::string> drawn_faces;
  for (const auto& p : drawn_programs) drawn_faces.insert(p.bytes);
  EXPECT_EQ(programs.size(), drawn_faces.size());
  EXPECT_LT(after.size() * 5, before.size());

  // The pages look the same.
  auto [differing, total] = differing_pixels(pb, pa, pages);
  EXPECT_GT(total, 0);
  EXPECT_LE(differing * 1000, total) << differing << " of " << total << " pixels differ";

  // The links (the engine's print writes none today) and the title survive.
  const std::string urls = run_command({"pdfinfo", "-url", pa.string()}).out_and_err();
  EXPECT_EQ(urls, run_command({"pdfinfo", "-url", pb.string()}).out_and_err());
  EXPECT_NE(pdf_info(pa).find("Invoice 7/2025"), std::string::npos);
}

// Documents whose fonts cannot be cut, or that have none: each answers a correct PDF.
TEST(DocumentFonts, DocumentsWithoutSubsettableFontsStillAnswerCorrectPdfs) {
  std::string every_glyph = "<p style='font-family:DejaVu Sans;word-break:break-all'>";
  for (char32_t c = 0x21; c < 0x2400; ++c) {
    if (c >= 0x7f && c < 0xa0) continue;
    every_glyph += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
  }
  every_glyph += "</p>";
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==";
  struct Case {
    const char* what;
    std::string html;
    const char* expected_text;  // nullptr: no text
  };
  const std::vector<Case> cases = {
      {"thousands of glyphs", every_glyph, "ABCDEFGH"},
      {"no text at all", "<div style='width:300px;height:200px;background:#c0392b'></div>", nullptr},
      {"images only", "<img width=300 height=300 src='data:image/png;base64," + png + "'>", nullptr},
      {"a broken web font", "<style>@font-face{font-family:Broken;src:url(data:font/ttf;base64,AAEAAAAKAIAAAwAgT1MvMgAAAAA=)}"
                            "</style><p style='font-family:Broken,serif'>Fallback text</p>",
       "Fallback text"},
      {"CFF and Type 1 faces", "<p style='font-family:C059'>Serif CFF</p><p style='font-family:\"Nimbus Mono PS\"'>Mono CFF</p>"
                               "<p style='font-family:\"URW Gothic\"'>Gothic</p>",
       "Serif CFF"},
  };
  for (const auto& c : cases) {
    const auto pdf = answered_pdf(c.html);
    ASSERT_GE(pdf.size(), 5u) << c.what;
    EXPECT_EQ(std::string(pdf.begin(), pdf.begin() + 5), "%PDF-") << c.what;
    const fs::path saved = save_pdf(pdf, std::string("fonts-") + std::to_string(&c - cases.data()));
    EXPECT_EQ(pdf_pages(saved) > 0, true) << c.what << ": " << pdf_info(saved);
    if (c.expected_text != nullptr) {
      EXPECT_NE(pdf_text(saved).find(c.expected_text), std::string::npos) << c.what;
    }
  }
}

// The drawn PDF with its first page's description changed by `edit` (a page's content
// stream in, one or more streams out) and, when `font_state` is set, a graphics state "/GF"
// in the page's resources that sets a font.
std::vector<uint8_t> edited_pdf(const std::vector<uint8_t>& drawn,
                                const std::function<std::vector<std::string>(std::string)>& edit, bool font_state = false) {
  QPDF q;
  q.processMemoryFile("pdf", reinterpret_cast<const char*>(drawn.data()), drawn.size());
  auto page = QPDFPageDocumentHelper(q).getAllPages().at(0).getObjectHandle();
  auto contents = page.getKey("/Contents");
  auto data = contents.getStreamData(qpdf_dl_generalized);
  auto parts = edit(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()));
  auto array = QPDFObjectHandle::newArray();
  for (const auto& part : parts) array.appendItem(q.makeIndirectObject(QPDFObjectHandle::newStream(&q, part)));
  page.replaceKey("/Contents", array);
  if (font_state) {
    auto resources = page.getKey("/Resources");
    auto font = resources.getKey("/Font").getDictAsMap().begin()->second;
    auto states = resources.getKey("/ExtGState");
    if (!states.isDictionary()) {
      states = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/ExtGState", states);
    }
    auto state = QPDFObjectHandle::newDictionary();
    auto setting = QPDFObjectHandle::newArray();
    setting.appendItem(font);
    setting.appendItem(QPDFObjectHandle::newInteger(12));
    state.replaceKey("/Font", setting);
    states.replaceKey("/GF", state);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return std::vector<uint8_t>(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

// A page's description in several streams is read as one; one this reader cannot follow
// leaves every font whole or is refused with a sentence, never cut short of a glyph.
TEST(DocumentFonts, PageDescriptionsAreReadWholeOrTheFontsAreLeftAsDrawn) {
  const auto drawn = drawn_pdf("<p>Split <b>across</b> streams, 0123456789</p>", 2000003);
  ASSERT_FALSE(drawn.empty());
  const fs::path pd = save_pdf(drawn, "fonts-split-drawn");

  // Split at every line end in the middle: two streams that only make sense together.
  const auto split = edited_pdf(drawn, [](std::string content) {
    const size_t middle = content.find('\n', content.size() / 2);
    return std::vector<std::string>{content.substr(0, middle), content.substr(middle + 1)};
  });
  auto cut = subset_pdf_fonts(split);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_GE(cut->font_programs, 1u);
  const fs::path ps = save_pdf(cut->pdf, "fonts-split-subset");
  EXPECT_EQ(pdf_text(ps), pdf_text(pd));
  auto [differing, total] = differing_pixels(pd, ps, 1);
  EXPECT_LE(differing * 1000, total) << differing << " of " << total << " pixels differ";

  // A string that never ends: refused, and the render would answer the PDF as drawn.
  const auto unended = edited_pdf(drawn, [](std::string content) { return std::vector<std::string>{content + "\n(never ends"}; });
  cut = subset_pdf_fonts(unended);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "A page's description has a string that does not end.");

  // A graphics state that sets the font: nothing is cut.
  const auto state = edited_pdf(drawn, [](std::string content) { return std::vector<std::string>{"/GF gs\n" + content}; }, true);
  cut = subset_pdf_fonts(state);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->font_programs, 0u);
  EXPECT_GE(cut->fonts_left, 1u);
  EXPECT_EQ(cut->pdf, state);
}

// A font program that is not a font: the subsetter says so and the caller keeps the PDF.
TEST(DocumentFonts, BrokenProgramsAndBrokenDocumentsAreRefusedWithASentence) {
  const auto drawn = drawn_pdf("<p>Broken program</p>", 2000002);
  ASSERT_FALSE(drawn.empty());
  QPDF q;
  q.processMemoryFile("pdf", reinterpret_cast<const char*>(drawn.data()), drawn.size());
  for (auto& obj : q.getAllObjects()) {
    if (obj.isDictionary() && obj.getKey("/FontFile2").isStream()) {
      obj.getKey("/FontFile2").replaceStreamData("not a font at all", QPDFObjectHandle::newNull(),
                                                  QPDFObjectHandle::newNull());
    }
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.write();
  auto buffer = w.getBufferSharedPointer();
  const std::vector<uint8_t> broken(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
  auto cut = subset_pdf_fonts(broken);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "An embedded font has no glyphs that could be read.");

  for (const std::string& bad : {std::string(), std::string("%PDF-1.4\n"), std::string(drawn.begin(), drawn.begin() + drawn.size() / 2)}) {
    auto answer = subset_pdf_fonts(std::vector<uint8_t>(bad.begin(), bad.end()));
    if (answer) {
      EXPECT_EQ(std::string(answer->pdf.begin(), answer->pdf.begin() + 5), "%PDF-");
    } else {
      EXPECT_FALSE(answer.error().empty());
    }
  }
}

}  // namespace
}  // namespace vantiro::docrender::testing
