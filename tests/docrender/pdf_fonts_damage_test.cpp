// Damaged documents through the font subsetter, in every build (the sanitizer builds catch
// what a crash would not show): the seed documents of the subsetter's fuzz corpus, as stored
// and with their streams uncompressed so that damage lands in page descriptions and font
// programs, each damaged in many reproducible ways. Each answer is a sentence or a PDF.
#include <gtest/gtest.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "docrender/pdf_fonts.h"

namespace vantiro::docrender::testing {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> uncompressed(const std::vector<uint8_t>& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("seed", reinterpret_cast<const char*>(pdf.data()), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStreamDataMode(qpdf_s_uncompress);
  w.setObjectStreamMode(qpdf_o_disable);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return std::vector<uint8_t>(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
}

// One damage: bytes flipped, a run cut out, a run repeated, a PDF token dropped in, or the
// end cut off.
std::vector<uint8_t> damaged(std::vector<uint8_t> pdf, std::mt19937& random) {
  static const std::vector<std::string> tokens = {"(", ")", "<", ">", "[", "]", "<<", ">>", "BI ", " ID ", " EI ",
                                                  "/F1 12 Tf ", "<0041> Tj ", "[(A) 3 (B)] TJ ", "q ", "Q ", "/X0 Do "};
  auto at = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n == 0 ? 0 : n - 1)(random); };
  const int kinds = 5;
  switch (std::uniform_int_distribution<int>(0, kinds - 1)(random)) {
    case 0:
      for (int i = 0; i < 8 && !pdf.empty(); ++i) pdf[at(pdf.size())] ^= static_cast<uint8_t>(1u << at(8));
      break;
    case 1: {
      const size_t from = at(pdf.size());
      pdf.erase(pdf.begin() + static_cast<long>(from), pdf.begin() + static_cast<long>(std::min(pdf.size(), from + 1 + at(64))));
      break;
    }
    case 2: {
      const size_t from = at(pdf.size());
      const size_t to = std::min(pdf.size(), from + 1 + at(64));
      std::vector<uint8_t> run(pdf.begin() + static_cast<long>(from), pdf.begin() + static_cast<long>(to));
      pdf.insert(pdf.begin() + static_cast<long>(from), run.begin(), run.end());
      break;
    }
    case 3: {
      const std::string& t = tokens[at(tokens.size())];
      pdf.insert(pdf.begin() + static_cast<long>(at(pdf.size())), t.begin(), t.end());
      break;
    }
    default:
      pdf.resize(at(pdf.size()));
  }
  return pdf;
}

TEST(PdfFontsDamage, AnyDamagedDocumentAnswersAPdfOrASentence) {
  const fs::path seeds = fs::path(VANTIRO_SOURCE_DIR) / "fuzz/corpus/fuzz_pdf_fonts";
  std::vector<std::vector<uint8_t>> documents;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    documents.push_back(read_file(entry.path()));
    documents.push_back(uncompressed(documents.back()));
  }
  ASSERT_GE(documents.size(), 4u);
  std::mt19937 random(20261216);
  int answered = 0, refused = 0;
  for (const auto& document : documents) {
    auto whole = subset_pdf_fonts(document);
    ASSERT_TRUE(whole) << whole.error();
    for (int round = 0; round < 150; ++round) {
      const auto input = damaged(document, random);
      auto cut = subset_pdf_fonts(input);
      if (!cut) {
        EXPECT_FALSE(cut.error().empty());
        ++refused;
        continue;
      }
      ++answered;
      if (cut->font_programs > 0) {
        ASSERT_GE(cut->pdf.size(), 5u);
        EXPECT_EQ(std::string(cut->pdf.begin(), cut->pdf.begin() + 5), "%PDF-");
      } else {
        EXPECT_EQ(cut->pdf, input);  // nothing cut: the document comes back as it was
      }
    }
  }
  // Both outcomes are exercised, or the damage is not reaching anything.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vantiro::docrender::testing
