// The files built into the program must be the files in the tree, byte for byte, whatever
// the packing (Brotli for the pages, plain bytes for the script and the icon).
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/own_assets.h"
#include "fixtures.h"

namespace {

std::string read_source(const std::string& relative) {
  const std::filesystem::path path = std::string(VANTIRO_SOURCE_DIR) + "/" + relative;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << relative;
  return vantiro::testing::read_text(path);
}

// Decodes a whole Brotli stream; fails the test on a broken or truncated one.
std::string unbrotli(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buffer[4096];
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), next_out - buffer);
  }
  EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(available_in, 0u) << "bytes after the end of the Brotli stream";
  BrotliDecoderDestroyInstance(state);
  return out;
}

TEST(OwnAssets, PagesAreTheDistFilesBrotliCompressed) {
  auto pages = vantiro::assets::own_pages();
  ASSERT_EQ(pages.size(), 2u);
  const char* expected[][2] = {{"/index.html", "dist/index.html"}, {"/starting.html", "dist/starting.html"}};
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(expected[i][0]);
    EXPECT_EQ(pages[i].path, expected[i][0]);
    std::string source = read_source(expected[i][1]);
    EXPECT_LT(pages[i].brotli.size(), source.size());
    EXPECT_EQ(unbrotli(pages[i].brotli), source);
  }
}

// The pages are served without a content security policy and must work offline: nothing in
// them may load from anywhere.
TEST(OwnAssets, PagesLoadNothingAndSetNoPolicy) {
  for (const auto& page : vantiro::assets::own_pages()) {
    std::string html = unbrotli(page.brotli);
    for (const char* needle : {"src=", "href=", "url(", "@import", "http-equiv", "Content-Security-Policy"})
      EXPECT_EQ(html.find(needle), std::string::npos) << page.path << " contains " << needle;
  }
}

TEST(OwnAssets, ReconnectScriptIsTheSourceText) {
  std::string_view script = vantiro::assets::reconnect_script();
  EXPECT_EQ(script, read_source("src/main/reconnect.js"));
  EXPECT_EQ(script.data()[script.size()], '\0') << "handed to C interfaces as a NUL-terminated text";
}

TEST(OwnAssets, DefaultWindowIconIs32By32Rgba) {
  auto icon = vantiro::assets::default_window_icon_rgba();
  ASSERT_EQ(icon.size(), 4096u);
  std::string source = read_source("config/icons/32x32.rgba");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.data()), icon.size()), source);
  // The corners of the rounded square are transparent, its middle is opaque.
  EXPECT_EQ(icon[3], 0);
  EXPECT_EQ(icon[(16 * 32 + 4) * 4 + 3], 255);
}

}  // namespace
