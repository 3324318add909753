// Without a scheduler, libcups lists nothing: the page sees no printers and the print
// commands answer the printer sentences, never a crash or a misleading CUPS message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "printing/print_job.h"
#include "printing/printers.h"
#include "printing_support.h"

namespace vantiro::printing {
namespace {

using testing::bytes_of;

class NoCupsd : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_no_cups(); }
};

TEST_F(NoCupsd, ListsNoPrinters) {
  EXPECT_EQ(list_printers_json(), "[]");
  EXPECT_TRUE(list_printers().empty());
}

TEST_F(NoCupsd, PrintCommandsAnswerThePrinterSentences) {
  const auto pdf = bytes_of(testing::one_page_pdf());
  const auto raw = bytes_of("\x1b@receipt\n");
  const std::string no_default = "This computer has no default printer set.";
  EXPECT_EQ(print_pdf(pdf, std::nullopt, std::nullopt).error(), no_default);
  EXPECT_EQ(print_pdf(bytes_of("%PDF-"), " \t ", "Invoice").error(), no_default);
  EXPECT_EQ(print_raw(raw, "", std::nullopt).error(), no_default);
  EXPECT_EQ(print_raw(raw, " Kasse ", std::nullopt).error(),
            "No printer called \"Kasse\" is installed on this computer.");
  // The data checks come first, with or without a scheduler.
  EXPECT_EQ(print_pdf(bytes_of("%PDF"), std::nullopt, std::nullopt).error(), "That file is not a PDF.");
  EXPECT_EQ(print_raw({}, "Kasse", std::nullopt).error(), "Nothing to print.");
}

}  // namespace
}  // namespace vantiro::printing
